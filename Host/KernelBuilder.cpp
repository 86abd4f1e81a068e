/*
 * Keeps a builder's configuration and four type descriptions in a state object behind a pointer,
 * so the header needs only a forward declaration of it. The constructor moves the configuration
 * in; Config and the type accessors return references into that state, which are valid only while
 * the builder lives. TcbSize reads the same record that TcbType returns, so the two agree.
 */
#include "Host/KernelBuilder.h"

namespace refhost {

struct KernelBuilderState {
    KernelConfig Config;
    TypeInfo Tcb, List, ListItem, MiniListItem;
};

KernelBuilder::KernelBuilder(KernelConfig Config) : State(std::make_unique<KernelBuilderState>()) {
    State->Config = std::move(Config);
}
// Defaulted here, not in the header, because unique_ptr can delete the state only where its type
// is complete.
KernelBuilder::~KernelBuilder() = default;
uint32_t KernelBuilder::AddTask(const TaskSpec&) {
    return 0;
}
uint32_t KernelBuilder::AddEventList(const std::string&) {
    return 0;
}
void KernelBuilder::SetRunning(uint32_t) {}
void KernelBuilder::SetSchedulerRunning(uint32_t) {}
void KernelBuilder::SetSchedulerSuspended(uint32_t) {}
void KernelBuilder::SetTickCount(uint64_t) {}
TargetModel KernelBuilder::Build() {
    return {};
}
uint32_t KernelBuilder::ReadyListAddr(uint32_t) const {
    return 0;
}
uint32_t KernelBuilder::DelayedListAddr() const {
    return 0;
}
uint32_t KernelBuilder::OverflowListAddr() const {
    return 0;
}
uint32_t KernelBuilder::SuspendedListAddr() const {
    return 0;
}
uint32_t KernelBuilder::PendingListAddr() const {
    return 0;
}
uint32_t KernelBuilder::TerminationListAddr() const {
    return 0;
}
uint32_t KernelBuilder::TcbSize() const {
    return State->Tcb.Size;
}
const KernelConfig& KernelBuilder::Config() const {
    return State->Config;
}
const TypeInfo& KernelBuilder::TcbType() const {
    return State->Tcb;
}
const TypeInfo& KernelBuilder::ListType() const {
    return State->List;
}
const TypeInfo& KernelBuilder::ListItemType() const {
    return State->ListItem;
}
const TypeInfo& KernelBuilder::MiniListItemType() const {
    return State->MiniListItem;
}

TargetModel BuildDemoTarget() {
    return {};
}

} // namespace refhost
