// Functions with exact prologues for the hook engine's tests, one per form of its table, and
// some it must refuse. Each takes a pointer to a counter pair {value, calls}, counts the call in
// calls and returns value plus its own number. The prologues are spelled out as bytes so that
// the assembler cannot choose another encoding.
    .text

#define FUNCTION(name) \
    .globl name; .type name, @function; .p2align 4; name:
#define COUNT lock incq 8(%rdi)

// 55 48 89 e5 53: push rbp; mov rbp, rsp; push rbx (5)
FUNCTION(hk_frame)
    .byte 0x55, 0x48, 0x89, 0xe5, 0x53
    COUNT
    movq (%rdi), %rax
    addq $1, %rax
    popq %rbx
    popq %rbp
    ret

// 55 48 89 fd 53: push rbp; mov rbp, rdi; push rbx (5)
FUNCTION(hk_glx)
    .byte 0x55, 0x48, 0x89, 0xfd, 0x53
    COUNT
    movq (%rbp), %rax
    addq $2, %rax
    popq %rbx
    popq %rbp
    ret

// 55 48 89 f5 be 2f 00 00 00: push rbp; mov rbp, rsi; mov esi, 0x2f (9)
FUNCTION(hk_egl)
    .byte 0x55, 0x48, 0x89, 0xf5, 0xbe, 0x2f, 0x00, 0x00, 0x00
    COUNT
    movq (%rdi), %rax
    addq %rsi, %rax
    movq %rbp, %rsi
    popq %rbp
    ret

// 48 83 ec 08 48 89 f8: sub rsp, 8; mov rax, rdi (7)
FUNCTION(hk_sub)
    .byte 0x48, 0x83, 0xec, 0x08, 0x48, 0x89, 0xf8
    lock incq 8(%rax)
    movq (%rax), %rax
    addq $3, %rax
    addq $8, %rsp
    ret

// 90 90 90 90 90 (5)
FUNCTION(hk_nops)
    .byte 0x90, 0x90, 0x90, 0x90, 0x90
    COUNT
    movq (%rdi), %rax
    addq $4, %rax
    ret

// 55 48 89 e5 48 89 7d f8: push rbp; mov rbp, rsp; mov [rbp-8], rdi (8)
FUNCTION(hk_store)
    .byte 0x55, 0x48, 0x89, 0xe5, 0x48, 0x89, 0x7d, 0xf8
    movq -8(%rbp), %rdi
    COUNT
    movq (%rdi), %rax
    addq $5, %rax
    popq %rbp
    ret

// 41 57 41 56 55: push r15; push r14; push rbp (5)
FUNCTION(hk_rex_push)
    .byte 0x41, 0x57, 0x41, 0x56, 0x55
    COUNT
    movq (%rdi), %rax
    addq $6, %rax
    popq %rbp
    popq %r14
    popq %r15
    ret

// 85 ff 55 48 89 e5: test edi, edi; push rbp; mov rbp, rsp (6)
FUNCTION(hk_test32)
    .byte 0x85, 0xff, 0x55, 0x48, 0x89, 0xe5
    COUNT
    movq (%rdi), %rax
    addq $7, %rax
    popq %rbp
    ret

// b8 08 00 00 00: mov eax, 8 (5)
FUNCTION(hk_imm)
    .byte 0xb8, 0x08, 0x00, 0x00, 0x00
    COUNT
    addq (%rdi), %rax
    ret

// 55 ff 77 00 53: push rbp; push qword [rdi+0]; push rbx (5)
FUNCTION(hk_push_mem)
    .byte 0x55, 0xff, 0x77, 0x00, 0x53
    COUNT
    popq %rbx
    popq %rax
    addq $9, %rax
    popq %rbp
    ret

// 64 48 8b 04 25 28 00 00 00: mov rax, fs:0x28 (9)
FUNCTION(hk_fs)
    .byte 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00
    COUNT
    movq (%rdi), %rax
    addq $10, %rax
    ret

// 48 85 ff 55 48 89 e5: test rdi, rdi; push rbp; mov rbp, rsp (7)
FUNCTION(hk_test64)
    .byte 0x48, 0x85, 0xff, 0x55, 0x48, 0x89, 0xe5
    COUNT
    movq (%rdi), %rax
    addq $11, %rax
    popq %rbp
    ret

// 4c 89 c0 55 53: mov rax, r8; push rbp; push rbx (5)
FUNCTION(hk_rex_mov)
    .byte 0x4c, 0x89, 0xc0, 0x55, 0x53
    COUNT
    movq (%rdi), %rax
    addq $12, %rax
    popq %rbx
    popq %rbp
    ret

// 41 57 49 89 ff: push r15; mov r15, rdi (5), as libX11's XIfEvent and XWarpPointer begin
FUNCTION(hk_rex_b)
    .byte 0x41, 0x57, 0x49, 0x89, 0xff
    COUNT
    movq (%r15), %rax
    addq $13, %rax
    popq %r15
    ret

// 41 54 55 89 f5: push r12; push rbp; mov ebp, esi (5), as libX11's XEventsQueued begins
FUNCTION(hk_mov32)
    .byte 0x41, 0x54, 0x55, 0x89, 0xf5
    COUNT
    movq (%rdi), %rax
    addq $14, %rax
    popq %rbp
    popq %r12
    ret

// 41 55 41 89 cd: push r13; mov r13d, ecx (5), as Mesa's eglSwapBuffersWithDamageKHR begins. The
// result is off by r13 - ecx (zero-extended) unless the copied move ran.
FUNCTION(hk_rex_mov32)
    .byte 0x41, 0x55, 0x41, 0x89, 0xcd
    COUNT
    movq (%rdi), %rax
    addq $15, %rax
    movl %ecx, %edx
    subq %rdx, %r13
    addq %r13, %rax
    popq %r13
    ret

// 41 55 4c 8b ef: push r13; mov r13, rdi (5), the 8b form
FUNCTION(hk_rex_load64)
    .byte 0x41, 0x55, 0x4c, 0x8b, 0xef
    lock incq 8(%r13)
    movq (%r13), %rax
    addq $16, %rax
    popq %r13
    ret

// 41 54 44 8b e1: push r12; mov r12d, ecx (5), the 8b form of a 32-bit move
FUNCTION(hk_rex_load32)
    .byte 0x41, 0x54, 0x44, 0x8b, 0xe1
    COUNT
    movq (%rdi), %rax
    addq $17, %rax
    movl %ecx, %edx
    subq %rdx, %r12
    addq %r12, %rax
    popq %r12
    ret

// Refused: 48 8b 05 rel32 (mov rax, [rip+x]), as libGL's stubs begin.
FUNCTION(hk_rip_load)
    .byte 0x48, 0x8b, 0x05
    .long hk_data - . - 4
    COUNT
    movq (%rdi), %rax
    ret

// Refused: 48 89 05 disp32 (mov [rip+x], rax).
FUNCTION(hk_rip_store)
    .byte 0x48, 0x89, 0x05
    .long hk_data - . - 4
    COUNT
    movq (%rdi), %rax
    ret

// Refused: 55 eb 00 (a short jump after the push).
FUNCTION(hk_short_jump)
    .byte 0x55, 0xeb, 0x00
    COUNT
    movq (%rdi), %rax
    popq %rbp
    ret

// Refused: 55 e8 rel32 (a call after the push).
FUNCTION(hk_call)
    .byte 0x55, 0xe8
    .long .Lhk_leaf - . - 4
    COUNT
    movq (%rdi), %rax
    popq %rbp
    ret
.Lhk_leaf:
    ret


// Refused: 44 89 0d disp32 (mov [rip+x], r9d) after 41 55 (push r13).
FUNCTION(hk_rex_rip)
    .byte 0x41, 0x55, 0x44, 0x89, 0x0d
    .long hk_data - . - 4
    COUNT
    movq (%rdi), %rax
    popq %r13
    ret

// Refused: 41 55 41 88 cd (push r13; mov r13b, cl), an 8-bit move.
FUNCTION(hk_rex_mov8)
    .byte 0x41, 0x55, 0x41, 0x88, 0xcd
    COUNT
    movq (%rdi), %rax
    popq %r13
    ret

// Refused: 55 48 89 e5 at an entry that is not 8-byte aligned.
    .p2align 4
    .byte 0x90, 0x90, 0x90
    .globl hk_unaligned; .type hk_unaligned, @function
hk_unaligned:
    .byte 0x55, 0x48, 0x89, 0xe5, 0x53
    COUNT
    movq (%rdi), %rax
    popq %rbx
    popq %rbp
    ret

// A chain: hk_chain_e9 jumps (E9) to hk_chain_ff25, which jumps (FF 25) through a slot to
// hk_chain_target.
FUNCTION(hk_chain_e9)
    .byte 0xe9
    .long .Lhk_chain_ff25 - . - 4
FUNCTION(hk_chain_ff25)
.Lhk_chain_ff25:
    .byte 0xff, 0x25
    .long .Lhk_chain_slot - . - 4
FUNCTION(hk_chain_target)
.Lhk_chain_target:
    .byte 0x55, 0x48, 0x89, 0xe5, 0x53
    COUNT
    movq (%rdi), %rax
    addq $20, %rax
    popq %rbx
    popq %rbp
    ret

// The function the stress test hooks and reverses while another thread calls it. Its first
// instruction covers the whole jump (b8 1e 00 00 00: mov eax, 30): a thread that had run part of
// a shorter first instruction group when the jump is stored would go on inside the jump.
FUNCTION(hk_stress)
    .byte 0xb8, 0x1e, 0x00, 0x00, 0x00
    COUNT
    addq (%rdi), %rax
    ret

// Also defined by the libZel stand-in, which is found first.
FUNCTION(hk_interposed)
    .byte 0x55, 0x48, 0x89, 0xe5, 0x53
    COUNT
    movq (%rdi), %rax
    addq $40, %rax
    popq %rbx
    popq %rbp
    ret

    .section .data.rel.ro,"aw"
    .p2align 3
.Lhk_chain_slot:
    .quad .Lhk_chain_target
    .data
hk_data:
    .quad 0

    .section .note.GNU-stack,"",@progbits
