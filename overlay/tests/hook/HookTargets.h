#pragma once

// The functions of HookTargets.S: each counts the call in pair[1] and returns pair[0] plus its
// own number.
extern "C" {
long hk_frame(long* pair);         // + 1
long hk_glx(long* pair);           // + 2
long hk_egl(long* pair);           // + 47
long hk_sub(long* pair);           // + 3
long hk_nops(long* pair);          // + 4
long hk_store(long* pair);         // + 5
long hk_rex_push(long* pair);      // + 6
long hk_test32(long* pair);        // + 7
long hk_imm(long* pair);           // + 8
long hk_push_mem(long* pair);      // + 9
long hk_fs(long* pair);            // + 10
long hk_test64(long* pair);        // + 11
long hk_rex_mov(long* pair);       // + 12
long hk_rex_b(long* pair);         // + 13
long hk_mov32(long* pair);         // + 14
long hk_rex_mov32(long* pair);     // + 15
long hk_rex_load64(long* pair);    // + 16
long hk_rex_load32(long* pair);    // + 17
long hk_rip_load(long* pair);      // refused
long hk_rip_store(long* pair);     // refused
long hk_short_jump(long* pair);    // refused
long hk_call(long* pair);          // refused
long hk_rex_rip(long* pair);       // refused
long hk_rex_mov8(long* pair);      // refused
long hk_unaligned(long* pair);     // refused
long hk_chain_e9(long* pair);      // E9 to hk_chain_ff25
long hk_chain_ff25(long* pair);    // FF 25 to hk_chain_target
long hk_chain_target(long* pair);  // + 20
long hk_stress(long* pair);        // + 30
long hk_interposed(long* pair);    // + 40
}

using HookTarget = long (*)(long*);
