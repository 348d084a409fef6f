// The stand-in kernel's entry. It maps itself at the virtual address that it was relocated for and runs there.

#define MSR_GS_BASE 0xc0000101
#define STACK_SIZE 0x8000
#define PER_CPU_MARK 0x5a5a1234

// In: RSI = boot_params; the kernel is identity-mapped, and only its text need be executable.
        .section .text.entry, "ax"
        .globl  kernel_entry
kernel_entry:
        rdtsc
        leaq    stack_top(%rip), %rsp

        // Build an `entry_state`, last member first.
        subq    $16, %rsp
        sidt    (%rsp)
        pushfq
        cli
        lidt    no_idt(%rip)                    // any fault resets the machine
        shlq    $32, %rdx
        orq     %rdx, %rax
        pushq   %rax
        leaq    _text(%rip), %rdi
        pushq   %rdi
        pushq   %rsi

        movq    text_address(%rip), %rsi
        leaq    _end(%rip), %rdx
        subq    %rdi, %rdx
        leaq    page_tables(%rip), %rcx
        call    map_kernel

        // From physical to virtual addresses.
        movq    text_address(%rip), %rax
        subq    8(%rsp), %rax
        addq    %rax, %rsp
        leaq    1f(%rip), %rdx
        addq    %rdx, %rax
        jmp     *%rax
1:
        leaq    _percpu_load(%rip), %rax
        movq    %rax, %rdx
        shrq    $32, %rdx
        movl    $MSR_GS_BASE, %ecx
        wrmsr
        movq    %rsp, %rdi
        call    kernel_main

// Each of these tells whether a place of one relocation group holds what it should.
        .text
        .globl  absolute64_is_right, absolute32_is_right, inverse32_is_right
absolute64_is_right:
        movabsq $stack_top, %rax
        jmp     1f
absolute32_is_right:
        movq    $stack_top, %rax
1:      leaq    stack_top(%rip), %rdx
        cmpq    %rax, %rdx
        sete    %al
        ret
inverse32_is_right:
        leaq    per_cpu_mark(%rip), %rax
        cmpq    $per_cpu_mark, %rax
        jne     1f
        cmpl    $PER_CPU_MARK, %gs:per_cpu_mark(%rip)
1:      sete    %al
        ret

        .data
text_address:
        .quad   _text
no_idt:
        .skip   10

        .section .percpu, "aw"
per_cpu_mark:
        .long   PER_CPU_MARK

        .section .brk, "aw"
        .skip   STACK_SIZE
stack_top:
