// The four UEFI entries, and mixed mode: running the 64-bit stub on top of 32-bit firmware.
#include "boot/x86.inc"

#define EFI_UNSUPPORTED_32 0x80000003

// `mixed_mode_save_area`
#define SAVED_GDTR 0                            // 10 bytes each, so that 64-bit code can load them
#define SAVED_IDTR 10
#define SAVED_CS 20
#define SAVED_DS 22
#define SAVED_ESP 24
#define SAVED_IMAGE_HANDLE 28
#define SAVED_SYSTEM_TABLE 32
#define SAVED_BOOT_PARAMS 36
#define SAVE_AREA_SIZE 40

// The frame of `call_firmware32`: eight argument words, then our own descriptor tables.
#define FRAME_GDTR 32
#define FRAME_IDTR 48
#define FRAME_SIZE 64
#define STACK_ARGUMENTS (FRAME_SIZE + 10 * 8)   // above nine saved registers and the return address

// In: flat 32-bit protected mode; above the return address the image handle, the system table and boot_params.
// A handover loader has not cleared the zero-initialised data.
        .section .text.uefi_entries, "ax"
        .code32
        .balign 16
        .globl  handover_entry32
handover_entry32:
        address_of _bss, %edi
        address_of _ebss, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        cld
        rep stosl

        addl    $4, %esp
        popl    %ecx
        popl    %edx
        popl    %esi
        jmp     mixed_mode_enter

// In: flat 32-bit protected mode; above the return address the image handle and the system table.
// Returns only if the processor cannot run the image.
        .globl  compat_entry32
compat_entry32:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %edi
        call    cpu_verify
        testl   %eax, %eax
        jnz     1f
        movl    8(%ebp), %ecx
        movl    12(%ebp), %edx
        xorl    %esi, %esi
        jmp     mixed_mode_enter
1:      movl    $EFI_UNSUPPORTED_32, %eax
        popl    %edi
        popl    %ebx
        popl    %ebp
        ret

// In: ECX = image handle, EDX = system table, ESI = boot_params or 0. Goes on at `mixed_mode_resume64`.
mixed_mode_enter:
        cld
        cli
        address_of mixed_mode_save_area, %ebx
        sgdt    SAVED_GDTR(%ebx)
        sidt    SAVED_IDTR(%ebx)
        movw    %cs, SAVED_CS(%ebx)
        movw    %ds, SAVED_DS(%ebx)
        movl    %esp, SAVED_ESP(%ebx)
        movl    %ecx, SAVED_IMAGE_HANDLE(%ebx)
        movl    %edx, SAVED_SYSTEM_TABLE(%ebx)
        movl    %esi, SAVED_BOOT_PARAMS(%ebx)
        address_of firmware_is_64bit, %ebx
        movb    $0, (%ebx)

        movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        jmp     startup32_with_stack

// The 32-bit half of `call_firmware32`. In: compatibility mode under the firmware's descriptor tables,
// EDI = the function, EDX = the firmware's data selector, ESP = EBX = the frame, EBP = where to go on.
// Out: 64-bit mode under our own tables, EDI = the function's result.
.Lcall_in_32_bits:
        .irp    segment, ds, es, fs, gs, ss
        movl    %edx, %\segment
        .endr
        movl    %cr3, %eax
        movl    %eax, %cr3
        movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        btrl    $EFER_LME_BIT, %eax
        wrmsr

        call    *%edi
        movl    %eax, %edi

        cli
        lidtl   FRAME_IDTR(%ebx)
        lgdtl   FRAME_GDTR(%ebx)
        movl    %cr4, %eax
        btsl    $CR4_PAE_BIT, %eax
        movl    %eax, %cr4
        movl    %cr3, %eax
        movl    %eax, %cr3
        prepare_long_mode

        pushl   $CODE64_SELECTOR
        pushl   %ebp
        movl    %cr0, %eax
        btsl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        lretl

// In: 64-bit mode, RDI = image handle, RSI = system table, RDX = boot_params. Loaders expect it just here.
        .code64
        .org    handover_entry32 + 0x200
handover_entry64:
handover_clear_and_enter:
        movq    %rdi, %r8
        leaq    _bss(%rip), %rdi
        leaq    _ebss(%rip), %rcx
        subq    %rdi, %rcx
        xorl    %eax, %eax
        cld
        rep stosb
        movq    %r8, %rdi

// Loaders differ in how they leave the stack, and the firmware's functions rely on its alignment.
.Lenter_stub:
        andq    $-16, %rsp
        call    efi_stub_entry

// In: 64-bit mode, RCX = image handle, RDX = system table.
        .globl  pe_entry64
pe_entry64:
        movq    %rcx, %rdi
        movq    %rdx, %rsi
        xorl    %edx, %edx
        jmp     .Lenter_stub

// In: 64-bit mode, from the 32-bit entry. The stub runs on the firmware's stack.
        .globl  mixed_mode_resume64
mixed_mode_resume64:
        leaq    mixed_mode_save_area(%rip), %rax
        movl    SAVED_ESP(%rax), %esp
        movl    SAVED_IMAGE_HANDLE(%rax), %edi
        movl    SAVED_SYSTEM_TABLE(%rax), %esi
        movl    SAVED_BOOT_PARAMS(%rax), %edx
        jmp     .Lenter_stub

// A function, declared in arch/firmware.h. Outside long mode no register keeps its upper half, and R8 to R15
// keep nothing, so all that the caller relies on goes onto the stack.
        .globl  call_firmware32
call_firmware32:
        .irp    register, rbp, rbx, r12, r13, r14, r15
        pushq   %\register
        .endr
        .irp    segment, ds, es, ss
        movl    %\segment, %eax
        pushq   %rax
        .endr

        subq    $FRAME_SIZE, %rsp
        movl    %esi, (%rsp)
        movl    %edx, 4(%rsp)
        movl    %ecx, 8(%rsp)
        movl    %r8d, 12(%rsp)
        movl    %r9d, 16(%rsp)
        .irp    n, 0, 1, 2
        movl    STACK_ARGUMENTS + 8 * \n(%rsp), %eax
        movl    %eax, 20 + 4 * \n(%rsp)
        .endr
        sgdt    FRAME_GDTR(%rsp)
        sidt    FRAME_IDTR(%rsp)
        movq    %rsp, %rbx                      // the firmware preserves EBX and EBP
        leaq    1f(%rip), %rbp

        leaq    mixed_mode_save_area(%rip), %rsi
        lidt    SAVED_IDTR(%rsi)
        lgdt    SAVED_GDTR(%rsi)
        movzwl  SAVED_DS(%rsi), %edx
        movzwl  SAVED_CS(%rsi), %eax
        pushq   %rax
        leaq    .Lcall_in_32_bits(%rip), %rax
        pushq   %rax
        lretq

1:      leal    FRAME_SIZE(%rbx), %esp
        .irp    segment, ss, es, ds
        popq    %rax
        movl    %eax, %\segment
        .endr
        xorl    %eax, %eax
        movl    %eax, %fs
        movl    %eax, %gs
        .irp    register, r15, r14, r13, r12, rbx, rbp
        popq    %\register
        .endr
        movl    %edi, %eax
        ret

        .data
        .balign 4
mixed_mode_save_area:
        .skip   SAVE_AREA_SIZE
