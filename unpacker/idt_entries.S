// The entry stubs of the boot IDT.

// Completes a `pt_regs` record on the stack, calls handler(regs, error code) and resumes with whatever the
// handler left in the record.
.macro exception_entry name, handler, has_error_code=1
        .globl  \name
\name:
        .if \has_error_code == 0
        pushq   $0
        .endif
        pushq   %rdi
        leaq    \handler(%rip), %rdi
        jmp     call_handler
.endm

        .text
        exception_entry boot_page_fault_entry, handle_boot_page_fault
        exception_entry boot_nmi_entry, handle_boot_nmi, has_error_code=0
        exception_entry boot_vc_entry_first, do_vc_no_ghcb
        exception_entry boot_vc_entry_second, vc_handle_boot

// In: RDI = the handler; the interrupted RDI and the error code are on the stack.
call_handler:
        .irp    register, rsi, rdx, rcx, rax, r8, r9, r10, r11, rbx, rbp, r12, r13, r14, r15
        pushq   %\register
        .endr
        cld                                     // the interrupted code may have been copying backwards
        movq    %rdi, %rax
        movq    %rsp, %rdi
        movq    15 * 8(%rsp), %rsi
        subq    $8, %rsp                        // the processor aligned the frame to 16 bytes, and 21 words follow
        call    *%rax
        addq    $8, %rsp
        .irp    register, r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi
        popq    %\register
        .endr
        addq    $8, %rsp
        iretq
