/*
 * Turns the kernel objects and the heap of a session into console text and JSON, and checks them
 * for conditions that should fail a run. The text side builds rows of strings for each object kind
 * and passes them to one table formatter, while the JSON side adds keys to a document the caller
 * owns. Text output and checks show tasks by name through a map from TCB address to name, which
 * has to be built from the session first; JSON keeps the raw addresses. Nothing here changes the
 * session: the views arrive already filled, and a missing value becomes a blank, a dash or a null.
 */
#include "RenderObjects.h"

#include "Session.h"
#include "Text.h"

#include <algorithm>
#include <cstdio>

namespace taskview {

namespace {

using Json = nlohmann::ordered_json;

// Rows of cells laid out in columns; Right marks the columns aligned to the right (numbers).
std::string Table(const std::vector<std::string>& Titles, const std::vector<bool>& Right,
                  const std::vector<std::vector<std::string>>& Rows) {
    // Widths count bytes and start from the title, so a column with no rows is still as wide as
    // its heading. Each row needs at least as many cells as there are titles, because Row[C] is
    // read without a bounds check.
    std::vector<size_t> Width(Titles.size());
    for (size_t C = 0; C < Titles.size(); ++C) {
        Width[C] = Titles[C].size();
        for (const auto& Row : Rows)
            Width[C] = std::max(Width[C], Row[C].size());
    }
    // Titles, rules and rows all go through this one lambda, which keeps them aligned. Three
    // spaces here plus the one before each cell give a four-space indent and single-space gaps.
    auto Line = [&](const std::vector<std::string>& Cells) {
        std::string Text = "   ";
        for (size_t C = 0; C < Cells.size(); ++C) {
            // The subtraction is unsigned, so a cell longer than its measured column would wrap to
            // a huge fill. It holds because the width is the maximum over the titles and all rows,
            // and a rule is exactly as long as its column.
            const std::string Fill(Width[C] - Cells[C].size(), ' ');
            Text += " " + (Right[C] ? Fill + Cells[C] : Cells[C] + Fill);
        }
        // A left-aligned last column, or blank cells at the end of a row, would otherwise leave
        // padding at the line end.
        while (!Text.empty() && Text.back() == ' ')
            Text.pop_back();
        return Text + "\n";
    };
    std::string Out = Line(Titles);
    std::vector<std::string> Rules;
    for (size_t W : Width)
        Rules.push_back(std::string(W, '-'));
    Out += Line(Rules);
    for (const auto& Row : Rows)
        Out += Line(Row);
    return Out;
}

// A TCB without a known name is shown by its address, so a reference to a task is never lost. The
// map keeps raw names and Printable is applied here, at output time.
std::string TaskName(const TaskNames& Names, uint32_t Tcb) {
    auto It = Names.find(Tcb);
    return It != Names.end() ? Printable(It->second) : Hex32(Tcb);
}

// No tasks give an empty string, which the table shows as a blank cell.
std::string TaskList(const TaskNames& Names, const std::vector<uint32_t>& Tcbs) {
    std::string Text;
    for (uint32_t Tcb : Tcbs)
        Text += (Text.empty() ? "" : ", ") + TaskName(Names, Tcb);
    return Text;
}

// The longest result is "0x", 16 digits and the terminator, 19 characters in a buffer of 24. There
// is no zero padding, so 5 gives "0x5".
std::string Hex64(uint64_t V) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
    return Text;
}

// Two digits per byte keep the leading zero, so the bytes 10 and 255 give "0aff". An empty vector
// gives an empty string, not null.
std::string HexBytes(const std::vector<uint8_t>& Bytes) {
    std::string Text;
    char Pair[3];
    for (uint8_t B : Bytes) {
        std::snprintf(Pair, sizeof Pair, "%02x", B);
        Text += Pair;
    }
    return Text;
}

// Address 0 stands for no object, so JSON readers get null and need not know that convention.
Json Handle(uint32_t V) {
    return V != 0 ? Json(V) : Json(nullptr);
}

// Null keeps "could not be read" apart from a real 0 or false.
template <typename T> Json Maybe(const std::optional<T>& V) {
    return V ? Json(*V) : Json(nullptr);
}

// An empty string becomes null. Printable is not applied on the JSON side, so names stay as they
// were read.
Json Text(const std::string& V) {
    return V.empty() ? Json(nullptr) : Json(V);
}

// The registry name wins over the variable name, and a dash stands for neither. Callers that want
// an address in place of the dash pass it as Variable.
std::string ObjectName(const std::string& Registry, const std::string& Variable) {
    return Printable(!Registry.empty() ? Registry : Variable.empty() ? "-" : Variable);
}

std::string Warnings(const std::vector<std::string>& Lines) {
    std::string Out;
    for (const std::string& W : Lines)
        Out += "    warning: " + W + "\n";
    return Out;
}

} // namespace

// The order of the four sources sets their priority. The first loop assigns, while the later ones
// use emplace, which leaves an existing entry alone, so a name from the task table is not replaced
// by one from a kernel list.
TaskNames TaskNamesOf(const SessionView& View) {
    TaskNames Names;
    // Insight tasks and threads are paired by index, so the loop stops at the shorter of the two.
    // A task that is not Known is skipped before its Facts are used as a key.
    for (size_t I = 0; I < View.Insight.Tasks.size() && I < View.Threads.size(); ++I)
        if (View.Insight.Tasks[I].Known)
            Names[View.Insight.Tasks[I].Facts.Tcb] = View.Threads[I].Name;
    for (const TaskInsight& T : View.Insight.Tasks)
        if (T.PastBound)
            Names.emplace(T.Facts.Tcb, T.PastBound->Name);
    // The suffix becomes part of the name, so wherever this task is listed as a holder or waiter
    // the reader sees that it is gone. It is added only if no earlier source named the same TCB.
    for (const ListedTask& T : View.Insight.AwaitingDeletion)
        Names.emplace(T.Tcb, T.Name + " (deleted)");
    for (const ListedTask& T : View.Insight.PendingReady)
        Names.emplace(T.Tcb, T.Name);
    return Names;
}

std::string QueuesText(const ObjectsView& O, const TaskNames& Names) {
    std::string Out = "Queues, semaphores and mutexes (" + std::to_string(O.Queues.size()) + "):\n";
    std::vector<std::vector<std::string>> Rows;
    for (const QueueObject& Q : O.Queues) {
        // Stays blank for anything that is not a mutex. A recursive mutex held by Net with a count
        // of 2 reads "Net x2".
        std::string Holder;
        if (Q.IsMutex())
            Holder =
                (Q.MutexHolder && *Q.MutexHolder != 0 ? TaskName(Names, *Q.MutexHolder) : "free") +
                (Q.Kind == "recursive mutex" && Q.RecursiveCount ? " x" + std::to_string(*Q.RecursiveCount)
                                                                 : "");
        // The cells must stay in the order of the eleven titles and alignment flags below, since
        // the table matches them by position only. A queue set without a name is shown by its
        // address.
        Rows.push_back({Hex32(Q.Handle), ObjectName(Q.RegistryName, Q.Variable), Q.Kind,
                        std::to_string(Q.Length), std::to_string(Q.ItemSize),
                        std::to_string(Q.MessagesWaiting), std::to_string(Q.SpacesAvailable), Holder,
                        Q.SetContainer ? ObjectName(O.NameOf(Q.SetContainer), Hex32(Q.SetContainer)) : "",
                        TaskList(Names, Q.WaitingToSend), TaskList(Names, Q.WaitingToReceive)});
    }
    Out += Table({"Handle", "Name", "Kind", "Length", "Item", "Waiting", "Spaces", "Holder", "In Set",
                  "Waiting To Send", "Waiting To Receive"},
                 {false, false, false, true, true, true, true, false, false, false, false}, Rows);
    size_t Used = 0;
    std::string Empty;
    for (const RegistrySlot& S : O.Registry) {
        // The comparison adds 1 for a used slot and 0 for a free one. With four slots numbered 0
        // to 3, of which 1 and 3 are free, the line reads "2 of 4 slots used; empty: 1, 3".
        Used += S.Handle != 0;
        if (S.Handle == 0)
            Empty += (Empty.empty() ? "" : ", ") + std::to_string(S.Slot);
    }
    if (!O.Registry.empty())
        Out += "Queue registry (xQueueRegistry): " + std::to_string(Used) + " of " +
               std::to_string(O.Registry.size()) + " slots used" +
               (Empty.empty() ? "" : "; empty: " + Empty) + "\n";
    return Out;
}

// Tick is used for the heading alone. The ticks left were worked out beforehand and are stored in
// each timer, and the cell is blank where there is no value.
std::string TimersText(const ObjectsView& O, const TaskNames& Names, std::optional<uint64_t> Tick) {
    std::string Out = "Software timers (" + std::to_string(O.Timers.size()) + ")" +
                      (Tick ? ", tick count " + std::to_string(*Tick) : std::string()) + ":\n";
    std::vector<std::vector<std::string>> Rows;
    for (const TimerObject& T : O.Timers)
        Rows.push_back({Hex32(T.Handle), ObjectName(T.Name, T.Variable), std::to_string(T.Period),
                        std::to_string(T.Expiry), T.TicksLeft ? std::to_string(*T.TicksLeft) : "",
                        T.Active ? "active" : "dormant", T.AutoReload ? "auto-reload" : "one-shot",
                        T.List == "none" ? "-" : T.List, Hex32(T.TimerId),
                        T.CallbackName.empty() ? Hex32(T.Callback) : Printable(T.CallbackName)});
    Out +=
        Table({"Handle", "Name", "Period", "Expiry", "Ticks Left", "State", "Mode", "List", "ID", "Callback"},
              {false, false, true, true, true, false, false, false, false, false}, Rows);
    if (O.Timer) {
        const TimerLists& L = *O.Timer;
        Out += "Timer service: task " + (L.TimerTask ? TaskName(Names, L.TimerTask) : "-") +
               ", command queue " +
               (L.TimerQueue ? ObjectName(O.NameOf(L.TimerQueue), Hex32(L.TimerQueue)) : "-") +
               "; pending commands: ";
        if (L.Pending.empty())
            Out += "none";
        // Each queued command prints as its name, its target and its value in brackets. A target
        // without a name falls back to its address.
        for (size_t I = 0; I < L.Pending.size(); ++I) {
            const TimerCommand& C = L.Pending[I];
            const std::string Target = O.NameOf(C.Target);
            Out += (I ? ", " : "") + C.What + " " + (Target.empty() ? Hex32(C.Target) : Printable(Target)) +
                   " (" + std::to_string(C.Value) + ")";
        }
        Out += "\n";
    }
    return Out;
}

std::string EventGroupsText(const ObjectsView& O, const TaskNames& Names) {
    std::string Out = "Event groups (" + std::to_string(O.EventGroups.size()) + "):\n";
    std::vector<std::vector<std::string>> Rows;
    for (const EventGroupObject& G : O.EventGroups) {
        // Each waiter prints its task and its condition: Net waiting for both bits 0 and 2 reads
        // "Net all of 0x5", with "(clear on exit)" added when the flag is set.
        std::string Waiting;
        for (const EventWaiter& W : G.Waiting)
            Waiting += (Waiting.empty() ? "" : ", ") + TaskName(Names, W.Tcb) + " " +
                       (W.WaitForAll ? "all" : "any") + " of " + Hex64(W.WaitBits) +
                       (W.ClearOnExit ? " (clear on exit)" : "");
        Rows.push_back({Hex32(G.Handle), ObjectName("", G.Variable), Hex64(G.Bits), Waiting});
    }
    Out += Table({"Handle", "Name", "Bits", "Waiting"}, {false, false, true, false}, Rows);
    return Out;
}

std::string StreamBuffersText(const ObjectsView& O, const TaskNames& Names) {
    std::string Out = "Stream and message buffers (" + std::to_string(O.StreamBuffers.size()) + "):\n";
    std::vector<std::vector<std::string>> Rows;
    // Size is Length - 1 because a FreeRTOS stream buffer keeps one byte of its ring unused, so
    // that equal head and tail can only mean empty. A Length of 101 shows as 100 here, while the
    // JSON gives the stored 101.
    for (const StreamBufferObject& S : O.StreamBuffers)
        Rows.push_back({Hex32(S.Handle), ObjectName("", S.Variable), S.IsMessageBuffer ? "message" : "stream",
                        std::to_string(S.Length - 1), std::to_string(S.BytesAvailable),
                        std::to_string(S.SpacesAvailable),
                        S.NextMessageLength ? std::to_string(*S.NextMessageLength) : "",
                        std::to_string(S.TriggerLevel),
                        S.BlockedReader ? TaskName(Names, S.BlockedReader) : "",
                        S.BlockedWriter ? TaskName(Names, S.BlockedWriter) : ""});
    Out += Table({"Handle", "Name", "Type", "Size", "Held", "Spaces", "Next", "Trigger", "Reader", "Writer"},
                 {false, false, false, true, true, true, true, true, false, false}, Rows);
    return Out;
}

std::string ObjectsText(const ObjectsView& O, const TaskNames& Names, std::optional<uint64_t> Tick) {
    // Without the queue type no object is listed, so one line replaces four sections whose zero
    // counts would look like a finding.
    if (!O.Available)
        return "Kernel objects: the debug information has no queue type (Queue_t)\n";
    return QueuesText(O, Names) + "\n" + TimersText(O, Names, Tick) + "\n" + EventGroupsText(O, Names) +
           "\n" + StreamBuffersText(O, Names) + Warnings(O.Warnings);
}

std::string HeapText(const HeapView& H) {
    if (H.Scheme.empty())
        return "Heap: none of the kernel's heaps (heap_1 to heap_5) is linked\n";
    // Used for the allocation and free counts, which print as a pair as soon as one is known: "12
    // allocations, ? frees".
    auto Count = [](const std::optional<uint32_t>& V) { return V ? std::to_string(*V) : std::string("?"); };
    std::string Out = "Heap (" + H.Scheme +
                      "): " + (H.TotalSize ? std::to_string(*H.TotalSize) + " bytes" : "size unknown");
    if (H.FreeBytes)
        Out += ", " + std::to_string(*H.FreeBytes) + " free now";
    if (H.MinimumEverFree)
        Out += ", " + std::to_string(*H.MinimumEverFree) + " least ever free";
    if (H.Allocations || H.Frees)
        Out += ", " + Count(H.Allocations) + " allocations, " + Count(H.Frees) + " frees";
    Out += "\n";
    if (!H.Note.empty())
        Out += "    " + H.Note + "\n";
    // The scheme is tested in the loop condition, so other schemes print no regions here even if
    // some are recorded. The JSON lists the regions for every scheme.
    for (size_t I = 0; I < H.Regions.size() && H.Scheme == "heap_5"; ++I)
        Out += "    region " + std::to_string(I) + ": " + Hex32(H.Regions[I].Start) + ", " +
               std::to_string(H.Regions[I].Size) + " bytes\n";
    // The free list figures exist only after a walk. Without one the line is left out, because
    // printed zeros would read as an exhausted heap.
    if (H.Walked) {
        Out += "    free list (" + std::to_string(H.FreeList.size()) + " blocks, " +
               std::to_string(H.FreeTotal) + " bytes): largest " + std::to_string(H.Largest) + ", smallest " +
               std::to_string(H.Smallest);
        if (H.FragmentationPercent) {
            char Text[32];
            std::snprintf(Text, sizeof Text, "%.1f%%", *H.FragmentationPercent);
            Out += ", fragmentation " + std::string(Text) + " (free bytes outside the largest block)";
        }
        Out += "\n";
    }
    // The full block list is preferred since it shows allocated and free blocks together. The free
    // list is the fallback when only that was walked, and its state column is therefore the fixed
    // word "free".
    if (!H.Blocks.empty()) {
        std::vector<std::vector<std::string>> Rows;
        for (const HeapBlock& B : H.Blocks)
            Rows.push_back({Hex32(B.Addr), std::to_string(B.Size), B.Allocated ? "allocated" : "free"});
        Out += Table({"Block", "Size", "State"}, {false, true, false}, Rows);
    } else if (H.Walked) {
        std::vector<std::vector<std::string>> Rows;
        for (const HeapBlock& B : H.FreeList)
            Rows.push_back({Hex32(B.Addr), std::to_string(B.Size), "free"});
        Out += Table({"Block", "Size", "State"}, {false, true, false}, Rows);
    }
    return Out + Warnings(H.Warnings);
}

// Adds or replaces its own keys in *J and leaves the others alone. The document type keeps
// insertion order, so the order of the statements here is the order of the output. Handles are
// written as numbers, not as the hex strings of the text tables.
void AddObjectsJson(const ObjectsView& O, Json* J) {
    Json Queues = Json::array();
    for (const QueueObject& Q : O.Queues)
        Queues.push_back({{"handle", Q.Handle},
                          {"registry_name", Text(Q.RegistryName)},
                          {"variable", Text(Q.Variable)},
                          {"kernel_object", Text(Q.KernelRole)},
                          {"queue_type", Maybe(Q.QueueType)},
                          {"kind", Q.Kind},
                          {"is_queue_set", Q.IsSet()},
                          {"length", Q.Length},
                          {"item_size", Q.ItemSize},
                          {"messages_waiting", Q.MessagesWaiting},
                          {"spaces_available", Q.SpacesAvailable},
                          {"mutex_holder", Q.MutexHolder ? Handle(*Q.MutexHolder) : Json(nullptr)},
                          {"recursive_count", Maybe(Q.RecursiveCount)},
                          {"queue_set_container", Handle(Q.SetContainer)},
                          {"queue_number", Maybe(Q.QueueNumber)},
                          {"waiting_to_send", Q.WaitingToSend},
                          {"waiting_to_receive", Q.WaitingToReceive}});
    (*J)["queues"] = Queues;
    // The handle decides whether a slot is in use, not the name. A free slot gets a null name
    // whatever its name field holds, and a used slot keeps even an empty name as a string.
    Json Registry = Json::array();
    for (const RegistrySlot& S : O.Registry)
        Registry.push_back({{"slot", S.Slot},
                            {"name", S.Handle ? Json(S.Name) : Json(nullptr)},
                            {"handle", Handle(S.Handle)}});
    (*J)["queue_registry"] = Registry;
    Json Timers = Json::array();
    for (const TimerObject& T : O.Timers)
        Timers.push_back({{"handle", T.Handle},
                          {"name", Text(T.Name)},
                          {"variable", Text(T.Variable)},
                          {"period", T.Period},
                          {"expiry", T.Expiry},
                          {"ticks_left", Maybe(T.TicksLeft)},
                          {"active", T.Active},
                          {"auto_reload", T.AutoReload},
                          {"callback", T.Callback},
                          {"callback_name", Text(T.CallbackName)},
                          {"timer_id", T.TimerId},
                          {"list", T.List},
                          {"list_position", Maybe(T.ListPosition)},
                          {"status", Maybe(T.Status)},
                          {"timer_number", Maybe(T.TimerNumber)}});
    (*J)["timers"] = Timers;
    // The key is written in both cases, as null when there are no timer lists, so readers can rely
    // on it being present.
    if (O.Timer) {
        const TimerLists& L = *O.Timer;
        Json Pending = Json::array();
        for (const TimerCommand& C : L.Pending)
            Pending.push_back({{"id", C.Id}, {"command", C.What}, {"value", C.Value}, {"target", C.Target}});
        (*J)["timer_lists"] = {{"current", L.Current},
                               {"current_variable", Text(L.CurrentVariable)},
                               {"overflow", L.Overflow},
                               {"overflow_variable", Text(L.OverflowVariable)},
                               {"timer_queue", Handle(L.TimerQueue)},
                               {"timer_task", Handle(L.TimerTask)},
                               {"current_order", L.CurrentOrder},
                               {"overflow_order", L.OverflowOrder},
                               {"pending_commands", Pending}};
    } else {
        (*J)["timer_lists"] = nullptr;
    }
    Json Groups = Json::array();
    for (const EventGroupObject& G : O.EventGroups) {
        // The raw item value and control byte go out beside the fields decoded from them, so a
        // reader can check the decoding.
        Json Waiting = Json::array();
        for (const EventWaiter& W : G.Waiting)
            Waiting.push_back({{"tcb", W.Tcb},
                               {"item_value", W.ItemValue},
                               {"wait_bits", W.WaitBits},
                               {"clear_on_exit", W.ClearOnExit},
                               {"wait_for_all", W.WaitForAll},
                               {"control_byte", W.ControlByte}});
        Groups.push_back({{"handle", G.Handle},
                          {"variable", Text(G.Variable)},
                          {"bits", G.Bits},
                          {"waiting", Waiting},
                          {"event_group_number", Maybe(G.Number)}});
    }
    (*J)["event_groups"] = Groups;
    Json Streams = Json::array();
    for (const StreamBufferObject& S : O.StreamBuffers) {
        // is_empty and is_full are derived from the two byte counts in the same entry, so they
        // cannot disagree with them.
        Json B = {{"handle", S.Handle},
                  {"variable", Text(S.Variable)},
                  {"is_message_buffer", S.IsMessageBuffer},
                  {"bytes_available", S.BytesAvailable},
                  {"spaces_available", S.SpacesAvailable},
                  {"is_empty", S.BytesAvailable == 0},
                  {"is_full", S.SpacesAvailable == 0},
                  {"next_message_length", Maybe(S.NextMessageLength)},
                  {"trigger_level", S.TriggerLevel},
                  {"length", S.Length},
                  {"head", S.Head},
                  {"tail", S.Tail},
                  {"buffer", S.Buffer},
                  {"flags", S.Flags},
                  {"blocked_reader", Handle(S.BlockedReader)},
                  {"blocked_writer", Handle(S.BlockedWriter)},
                  {"stream_buffer_number", Maybe(S.Number)},
                  {"contents_hex", HexBytes(S.Contents)}};
        // The key exists only for message buffers, so readers should look at is_message_buffer
        // first. A message buffer holding nothing gets an empty array, and contents_hex is there
        // for both types.
        if (S.IsMessageBuffer) {
            Json Messages = Json::array();
            for (const std::vector<uint8_t>& M : S.Messages)
                Messages.push_back(HexBytes(M));
            B["messages_hex"] = Messages;
        }
        Streams.push_back(B);
    }
    (*J)["stream_buffers"] = Streams;
    (*J)["object_warnings"] = O.Warnings;
}

void AddHeapJson(const HeapView& H, Json* J) {
    // An empty scheme means no kernel heap is linked. The key is still written, as null, and no
    // other heap field follows.
    if (H.Scheme.empty()) {
        (*J)["heap"] = nullptr;
        return;
    }
    Json Regions = Json::array();
    for (const HeapRegion& R : H.Regions)
        Regions.push_back({{"start", R.Start},
                           {"size", R.Size},
                           {"aligned_start", R.AlignedStart},
                           {"end_marker", R.EndMarker},
                           {"end_marker_on_free_list", Maybe(R.EndMarkerOnFreeList)}});
    // One builder serves both lists. The free list leaves out "allocated", since being on that
    // list already says it. Starting from an array makes an empty list print as [] and not null.
    auto Blocks = [](const std::vector<HeapBlock>& List, bool WithState) {
        Json A = Json::array();
        for (const HeapBlock& B : List) {
            Json Entry = {{"addr", B.Addr}, {"size", B.Size}};
            if (WithState)
                Entry["allocated"] = B.Allocated;
            A.push_back(Entry);
        }
        return A;
    };
    // Uses the member names of the FreeRTOS HeapStats_t. It stays null unless the free list was
    // walked, because the first four values come from that walk. The least ever free count is also
    // written outside the stats, where it is available without a walk.
    Json Stats = nullptr;
    if (H.Walked)
        Stats = {{"xAvailableHeapSpaceInBytes", H.FreeTotal},
                 {"xSizeOfLargestFreeBlockInBytes", H.Largest},
                 {"xSizeOfSmallestFreeBlockInBytes", H.Smallest},
                 {"xNumberOfFreeBlocks", H.FreeList.size()},
                 {"xMinimumEverFreeBytesRemaining", Maybe(H.MinimumEverFree)},
                 {"xNumberOfSuccessfulAllocations", Maybe(H.Allocations)},
                 {"xNumberOfSuccessfulFrees", Maybe(H.Frees)}};
    (*J)["heap"] = {{"scheme", H.Scheme},
                    {"walked", H.Walked},
                    {"note", Text(H.Note)},
                    {"regions", Regions},
                    {"total_size", Maybe(H.TotalSize)},
                    {"block_header_size", H.HeaderSize},
                    {"allocated_bit", H.AllocatedBit},
                    {"minimum_block_size", H.MinimumBlockSize},
                    {"xStart", Maybe(H.StartAddr)},
                    {"xStart_next", Maybe(H.StartNext)},
                    {"pxEnd", Maybe(H.EndAddr)},
                    {"heap_canary", Maybe(H.Canary)},
                    {"stats", Stats},
                    {"free_heap_size", Maybe(H.FreeBytes)},
                    {"minimum_ever_free", Maybe(H.MinimumEverFree)},
                    {"fragmentation_percent", Maybe(H.FragmentationPercent)},
                    {"free_list", Blocks(H.FreeList, false)},
                    {"blocks", Blocks(H.Blocks, true)},
                    {"warnings", H.Warnings}};
}

namespace {

// Why a mutex's holder will never give it back, or empty: it is suspended, deleted (awaiting
// clean-up), or in none of the kernel's task lists. A holder taskview did not find while the
// kernel counts tasks it could not see is no failure: the count's warning says so instead.
std::string HolderFault(const SessionView& View, const TaskNames& Names, uint32_t Holder) {
    // The lists are searched in order and the first match decides, so a holder awaiting deletion
    // is reported whatever the later lists say about it.
    for (const ListedTask& T : View.Insight.AwaitingDeletion)
        if (T.Tcb == Holder)
            return Printable(T.Name) + ", which is deleted (awaiting clean-up in xTasksWaitingTermination)";
    // FreeRTOS parks tasks here that became ready while the scheduler was suspended. Such a task
    // will run again, so this test must come before the one for the suspended state, which may
    // still match it.
    for (const ListedTask& T : View.Insight.PendingReady)
        if (T.Tcb == Holder)
            return "";
    for (const TaskInsight& T : View.Insight.Tasks)
        if (T.Known && T.Facts.Tcb == Holder)
            return T.KernelState == "Suspended" ? TaskName(Names, Holder) + ", which is suspended" : "";
    // Reached only when no list contains the holder. That proves something only if the number of
    // tasks found agrees with the kernel's own count.
    return View.Coverage.CountMatches() ? Hex32(Holder) + ", which is in none of the kernel's task lists"
                                        : "";
}

} // namespace

// Gives one message per failed check, in queue order with the heap last; an empty result means
// none failed. The heap is checked only when a minimum was given.
std::vector<std::string> CheckObjects(const SessionView& View, std::optional<uint32_t> HeapMin) {
    std::vector<std::string> Failures;
    const TaskNames Names = TaskNamesOf(View);
    for (const QueueObject& Q : View.Objects.Queues) {
        // The handle is passed as the last choice, so a message always points at an object and
        // never at a dash.
        const std::string Name =
            ObjectName(Q.RegistryName, Q.Variable.empty() ? Hex32(Q.Handle) : Q.Variable);
        // Being full is normal by itself, so a task blocked on sending is needed too. Mutexes are
        // left out because a free one is stored as a full queue of length 1.
        if (!Q.IsMutex() && Q.SpacesAvailable == 0 && !Q.WaitingToSend.empty())
            Failures.push_back(Q.Kind + " " + Name + " is full with " +
                               std::to_string(Q.WaitingToSend.size()) +
                               " task(s) blocked sending: " + TaskList(Names, Q.WaitingToSend));
        // A mutex with an unknown or zero holder is passed over, and one held by a task that can
        // still run yields an empty fault and no message.
        if (Q.IsMutex() && Q.MutexHolder && *Q.MutexHolder != 0)
            if (const std::string Fault = HolderFault(View, Names, *Q.MutexHolder); !Fault.empty())
                Failures.push_back(Q.Kind + " " + Name + " is held by " + Fault);
    }
    if (HeapMin) {
        const HeapView& H = View.Heap;
        // A minimum that cannot be checked counts as a failure, so the option does not pass
        // silently on a heap without this count. The limit itself is allowed: with a minimum of
        // 4096, 4096 passes and 4095 fails.
        if (!H.MinimumEverFree)
            Failures.push_back("--heap-min: the heap keeps no least ever free count (" +
                               (H.Scheme.empty() ? std::string("no kernel heap") : H.Scheme) + ")");
        else if (*H.MinimumEverFree < *HeapMin)
            Failures.push_back("the heap's least ever free bytes (" + std::to_string(*H.MinimumEverFree) +
                               ", xMinimumEverFreeBytesRemaining) are below --heap-min " +
                               std::to_string(*HeapMin));
    }
    return Failures;
}

} // namespace taskview
