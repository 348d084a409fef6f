// The test loader's Multiboot entry, and its two ways of leaving for the image.
#include "boot/x86.inc"

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_WANTS 0x3                     // page-aligned modules and the memory map
#define RUBBISH 0xa5a5a5a5

// The image's own selectors mean something else here, so it cannot get away with relying on ours.
#define LOADER_CODE64 0x18

        .code32
        .section .multiboot, "ax"
        .long   MULTIBOOT_MAGIC, MULTIBOOT_WANTS, -(MULTIBOOT_MAGIC + MULTIBOOT_WANTS)

        .globl  multiboot_entry
multiboot_entry:
        movl    $stack_top, %esp
        pushl   %ebx
        call    loader_main

// enter32(u32 entry, u32 boot_params)
        .text
        .globl  enter32
enter32:
        movl    4(%esp), %eax
        movl    8(%esp), %esi
        .irp    register, ebx, ecx, edx, edi, ebp, esp
        movl    $RUBBISH, %\register
        .endr
        jmp     *%eax

// enter64(u32 top_table, u32 cr4, const jump64* jump): makes the copy that `jump` asks for, then enters.
        .globl  enter64
enter64:
        movl    4(%esp), %eax
        movl    %eax, %cr3
        movl    8(%esp), %eax
        movl    %eax, %cr4
        movl    12(%esp), %ebx
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        wrmsr
        lgdt    gdtr
        movl    $CR0_PG | CR0_PE, %eax
        movl    %eax, %cr0
        ljmpl   $LOADER_CODE64, $1f

        .code64
1:      movl    %ebx, %ebx
        movq    0(%rbx), %rsi
        movq    8(%rbx), %rdi
        movq    16(%rbx), %rcx
        rep movsb
        movq    24(%rbx), %r11
        movq    32(%rbx), %rsi
        movabsq $RUBBISH << 32 | RUBBISH, %rbx
        .irp    register, rax, rcx, rdx, rdi, rbp, rsp, r8, r12, r15
        movq    %rbx, %\register
        .endr
        jmp     *%r11

        .data
gdt:    .quad   0, 0, 0, 0x00af9b000000ffff
gdtr:   .word   . - gdt - 1
        .long   gdt

        .bss
        .skip   0x4000
stack_top:
