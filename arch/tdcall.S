// The call into the TDX module.

#define LAST_ARGUMENT (12 * 8)                  // the offset of `rsi` in `tdx_module_args`

// Runs `action register, offset` for every member of `tdx_module_args` but the last.
.macro for_each_argument action
        .set    .Loffset, 0
        .irp    register, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi
        \action \register, .Loffset
        .set    .Loffset, .Loffset + 8
        .endr
.endm

.macro load_argument register, offset
        movq    \offset(%rsi), %\register
.endm

.macro store_argument register, offset
        movq    %\register, \offset(%rsi)
.endm

// In: RDI = the leaf, RSI = a `tdx_module_args` record. Out: RAX = the module's status.
        .text
        .globl  tdcall
tdcall:
        .irp    register, rbp, rbx, r12, r13, r14, r15, rsi
        pushq   %\register
        .endr
        movq    %rdi, %rax
        for_each_argument load_argument
        movq    LAST_ARGUMENT(%rsi), %rsi

        tdcall

        xchgq   %rsi, (%rsp)
        for_each_argument store_argument
        popq    LAST_ARGUMENT(%rsi)

        // The hypervisor chose these values: leave none where later code might use it speculatively.
        .irp    register, ecx, edx, r8d, r9d, r10d, r11d, edi
        xorl    %\register, %\register
        .endr
        .irp    register, r15, r14, r13, r12, rbx, rbp
        popq    %\register
        .endr
        ret
