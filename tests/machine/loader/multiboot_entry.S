// The test loader's Multiboot entry, and its two ways of leaving for the image.
#include "boot/x86.inc"

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_WANTS 0x3                     // page-aligned modules and the memory map
#define RUBBISH 0xa5a5a5a5

// The image's own selectors mean something else here, so it cannot get away with relying on ours.
#define LOADER_CODE64 0x18
#define LOADER_CODE32 0x20
#define LOADER_DATA 0x28
#define RUBBISH_FLAGS 0x40ed7                   // AC, DF, IF, and OF, SF, ZF, AF, PF, CF

        .code32
        .section .multiboot, "ax"
        .long   MULTIBOOT_MAGIC, MULTIBOOT_WANTS, -(MULTIBOOT_MAGIC + MULTIBOOT_WANTS)

        .globl  multiboot_entry
multiboot_entry:
        movl    $stack_top, %esp
        pushl   %ebx
        call    loader_main

// Leaves with every interrupt line masked but with interrupts enabled, copying downwards, alignment checks
// asked for and the arithmetic flags set: the image must clear what it relies on.
.macro leave_with_rubbish_flags width
        movb    $0xff, %al
        outb    %al, $0x21
        outb    %al, $0xa1
        push\width   $RUBBISH_FLAGS
        popf\width
.endm

// enter32(u32 top_table, u32 entry, u32 boot_params): passes through long mode on the way, so that the upper
// halves of the registers hold rubbish that 32-bit code does not clear.
        .text
        .globl  enter32
enter32:
        movl    8(%esp), %edi
        movl    12(%esp), %esi
        movl    $0x80000000, %eax               // a processor without long mode is entered directly
        cpuid
        cmpl    $0x80000001, %eax
        jb      2f
        movl    $0x80000001, %eax
        cpuid
        btl     $29, %edx
        jnc     2f

        movl    %cr4, %ecx
        btsl    $CR4_PAE_BIT, %ecx
        movl    %ecx, %cr4
        movl    4(%esp), %eax
        call    enter_long_mode

        .code64
        pushq   $LOADER_CODE32
        leaq    1f(%rip), %rax
        pushq   %rax
        movabsq $RUBBISH << 32, %rax
        .irp    register, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15
        orq     %rax, %\register
        .endr
        lretq

        .code32
1:      movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        btrl    $EFER_LME_BIT, %eax
        wrmsr
        jmp     3f
2:      lgdt    gdtr
        ljmpl   $LOADER_CODE32, $3f
3:      movl    $LOADER_DATA, %eax
        .irp    segment, ds, es, fs, gs, ss
        movl    %eax, %\segment
        .endr
        leave_with_rubbish_flags l
        .irp    register, eax, ecx, edx, ebp, esp
        movl    $RUBBISH, %\register
        .endr
        jmp     *%edi

// In: EAX = the top-level table, and CR4 as it needs. Goes on in 64-bit mode at the return address.
// Clobbers EAX, ECX, EDX and EBP.
enter_long_mode:
        popl    %ebp
        movl    %eax, %cr3
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        wrmsr
        lgdt    gdtr
        movl    $LOADER_DATA, %eax
        .irp    segment, ds, es, fs, gs, ss
        movl    %eax, %\segment
        .endr
        movl    $CR0_PG | CR0_PE, %eax
        movl    %eax, %cr0
        ljmpl   $LOADER_CODE64, $1f
        .code64
1:      movl    %ebp, %ebp
        jmp     *%rbp
        .code32

// enter64(u32 top_table, u32 cr4, const jump64* jump): makes the copy that `jump` asks for, then enters.
        .globl  enter64
enter64:
        movl    8(%esp), %eax
        movl    %eax, %cr4
        movl    4(%esp), %eax
        movl    12(%esp), %ebx
        call    enter_long_mode

        .code64
        movl    %ebx, %ebx
        movq    0(%rbx), %rsi
        movq    8(%rbx), %rdi
        movq    16(%rbx), %rcx
        rep movsb
        movq    24(%rbx), %r11
        movq    32(%rbx), %rsi
        leave_with_rubbish_flags q
        movabsq $RUBBISH << 32 | RUBBISH, %rbx
        .irp    register, rax, rcx, rdx, rdi, rbp, rsp, r8, r12, r15
        movq    %rbx, %\register
        .endr
        jmp     *%r11

        .data
gdt:    .quad   0, 0, 0, 0x00af9b000000ffff, 0x00cf9b000000ffff, 0x00cf93000000ffff
gdtr:   .word   . - gdt - 1
        .long   gdt

        .bss
        .skip   0x4000
stack_top:
