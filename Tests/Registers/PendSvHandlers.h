// The start of ARM_CM3's xPortPendSVHandler in its forms, up to the call of vTaskSwitchContext,
// and instructions to build other code from, as data for the tests of the plug-in's decoder.
//
// Assembled with llvm-mc --triple=thumbv7m-none-eabi -show-encoding; the modern one is the start
// of cm3-v11-states' xPortPendSVHandler (llvm-objdump -d).
#pragma once

#include <cstdint>
#include <vector>

namespace pendsv {

using Code = std::vector<uint8_t>;

inline Code operator+(Code A, const Code& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// V4.0-V4.4: mrs r0, psp; ldr r3, [pc, #40]; ldr r2, [r3]; subs r0, #32; stm r0, {r4-r11};
// subs r0, #4; ldr r1, [pc, #36]; ldr r1, [r1]; str r1, [r0]; str r0, [r2]; push {r3, lr};
// cpsid i; bl vTaskSwitchContext.
inline const Code V40Head = {0xef, 0xf3, 0x09, 0x80, 0x0a, 0x4b, 0x1a,
                             0x68, 0x20, 0x38, 0x80, 0xe8, 0xf0, 0x0f};
inline const Code SubsR0Imm8 = {0x04, 0x38};        // subs r0, #4
inline const Code SubsR0R0Imm3 = {0x00, 0x1f};      // subs r0, r0, #4
inline const Code SubW = {0xa0, 0xf1, 0x04, 0x00};  // sub.w r0, r0, #4
inline const Code SubsW = {0xb0, 0xf1, 0x04, 0x00}; // subs.w r0, r0, #4
inline const Code Subw = {0xa0, 0xf2, 0x04, 0x00};  // subw r0, r0, #4
inline const Code V40Tail = {0x09, 0x49, 0x09, 0x68, 0x01, 0x60, 0x10, 0x60, 0x08, 0xb5, 0x72,
                             0xb6, 0x00, 0xf0, 0x70, 0xf8, 0x62, 0xb6, 0xbd, 0xe8, 0x08, 0x40};
inline const Code V40 = V40Head + SubsR0Imm8 + V40Tail;

// V4.5-V4.7: mrs r0, psp; ldr r3, [pc, #40]; ldr r2, [r3]; stmdb r0!, {r4-r11};
// sub.w r0, r0, #4; ldr r1, [pc, #36]; ldr r1, [r1]; str r1, [r0]; str r0, [r2];
// push.w {r3, lr}; mov.w r0, #191; msr basepri, r0; bl vTaskSwitchContext.
inline const Code V45Head = {0xef, 0xf3, 0x09, 0x80, 0x0a, 0x4b, 0x1a, 0x68, 0x20, 0xe9, 0xf0, 0x0f};
inline const Code V45Tail = {0x09, 0x49, 0x09, 0x68, 0x01, 0x60, 0x10, 0x60, 0x2d, 0xe9, 0x08, 0x40,
                             0x4f, 0xf0, 0xbf, 0x00, 0x80, 0xf3, 0x11, 0x88, 0x00, 0xf0, 0x6b, 0xf8};
inline const Code V45 = V45Head + SubW + V45Tail;

// V4.8-V5.0: mrs r0, psp; ldr r3, [pc, #40]; ldr r2, [r3]; ldr r1, [pc, #40]; ldr r1, [r1];
// stmdb r0!, {r1, r4-r11}; str r0, [r2]; push.w {r3, lr}; mov.w r0, #191; msr basepri, r0;
// bl vTaskSwitchContext.
inline const Code V48 = {0xef, 0xf3, 0x09, 0x80, 0x0a, 0x4b, 0x1a, 0x68, 0x0a, 0x49, 0x09, 0x68,
                         0x20, 0xe9, 0xf2, 0x0f, 0x10, 0x60, 0x2d, 0xe9, 0x08, 0x40, 0x4f, 0xf0,
                         0xbf, 0x00, 0x80, 0xf3, 0x11, 0x88, 0x00, 0xf0, 0x71, 0xf8};

// V5.1.2 on: mrs r0, psp; isb; ldr r3, [pc, #52]; ldr r2, [r3]; stmdb r0!, {r4-r11};
// str r0, [r2]; push.w {r3, lr}; mov.w r0, #160; msr basepri, r0; bl vTaskSwitchContext.
inline const Code V512 = {0xef, 0xf3, 0x09, 0x80, 0xbf, 0xf3, 0x6f, 0x8f, 0x0d, 0x4b, 0x1a, 0x68,
                          0x20, 0xe9, 0xf0, 0x0f, 0x10, 0x60, 0x2d, 0xe9, 0x08, 0x40, 0x4f, 0xf0,
                          0xa0, 0x00, 0x80, 0xf3, 0x11, 0x88, 0xfe, 0xf7, 0x7f, 0xf8};

inline const Code BxLr = {0x70, 0x47};                     // bx lr
inline const Code BlSwitch = {0x00, 0xf0, 0x70, 0xf8};     // bl
inline const Code PopPc = {0x10, 0xbd};                    // pop {r4, pc}
inline const Code PopWPc = {0xbd, 0xe8, 0xf0, 0x8f};       // pop.w {r4-r11, pc}
inline const Code BlxR3 = {0x98, 0x47};                    // blx r3
inline const Code LdrPc = {0x5d, 0xf8, 0x04, 0xfb};        // ldr pc, [sp], #4
inline const Code MovPcLr = {0xf7, 0x46};                  // mov pc, lr
inline const Code BranchW = {0x00, 0xf0, 0x1e, 0x90};      // b.w
inline const Code Branch = {0x1e, 0xe0};                   // b
inline const Code StmdbR4ToR11 = {0x20, 0xe9, 0xf0, 0x0f}; // stmdb r0!, {r4-r11}

} // namespace pendsv
