// The template of the code that switches between 4-level and 5-level paging. CR4.LA57 can only change with
// paging off, and paging can only be off outside 64-bit mode, so a copy of this runs below 4 GiB.
#include "boot/x86.inc"

// A copy is called as a function. In: RDI = the new top-level table, below 4 GiB. The copy is identity-mapped
// in the old and the new tables, and the GDT has CODE32_SELECTOR and CODE64_SELECTOR.
        .section .rodata
        .globl  paging_switch_trampoline
paging_switch_trampoline:
        .code64
        // 32-bit code need not preserve the upper halves of the registers, that of RSP included.
        .irp    register, r15, r14, r13, r12, rbp, rbx
        pushq   %\register
        .endr
        movq    %rsp, %rbx
        shrq    $32, %rbx
        pushq   $CODE32_SELECTOR
        leaq    .Lswitch(%rip), %rax
        pushq   %rax
        lretq

.Lcontinue:
        shlq    $32, %rbx
        orq     %rbx, %rsp
        .irp    register, rbx, rbp, r12, r13, r14, r15
        popq    %\register
        .endr
        ret

        .code32
.Lswitch:
        movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        movl    %edi, %cr3

        // A TDX guest may not write EFER, and has the bit set already.
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        jc      1f
        wrmsr
1:
        movl    %cr4, %eax
        btcl    $CR4_LA57_BIT, %eax
        movl    %eax, %cr4
        movl    %cr0, %eax
        btsl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        ljmpl   $CODE64_SELECTOR, $.Lcontinue - paging_switch_trampoline
.Lend:

// Where the far jump keeps its target, to which a copy's own address must be added. It also ends the code.
        .globl  trampoline_jump_offset
trampoline_jump_offset:
        .word   .Lend - 6 - paging_switch_trampoline
        .org    paging_switch_trampoline + 0xa0
