// The last instructions in real mode and the first in protected mode.
#include "boot/x86.inc"

// The selectors of `setup_gdt`.
#define SETUP_CODE_SELECTOR 0x10
#define SETUP_DATA_SELECTOR 0x18
#define SETUP_TSS_SELECTOR 0x20

#define OPERAND_SIZE_PREFIX 0x66
#define FAR_JUMP_OPCODE 0xea

        .text

// In: EAX = the 32-bit entry and EDX = boot_params, both linear; CS = DS = SS; `setup_gdt` is loaded.
        .code16
        .globl  protected_mode_jump
protected_mode_jump:
        movl    %edx, %esi
        xorl    %ebx, %ebx
        movw    %cs, %bx
        shll    $4, %ebx
        addl    %ebx, .Llanding_address
        jmp     1f                              // the processor may have fetched the old address already
1:
        movw    $SETUP_DATA_SELECTOR, %cx
        movw    $SETUP_TSS_SELECTOR, %di
        movl    %cr0, %edx
        orb     $CR0_PE, %dl
        movl    %edx, %cr0

        .byte   OPERAND_SIZE_PREFIX, FAR_JUMP_OPCODE
.Llanding_address:
        .long   protected_mode_landing
        .word   SETUP_CODE_SELECTOR

// In: EAX = the entry, ESI = boot_params, EBX = the base of the real-mode segment, CX and DI = the selectors.
// The entry finds EAX and ESI as they are, ESP on the same stack, and every other register 0.
        .code32
protected_mode_landing:
        .irp    segment, ds, es, fs, gs, ss
        movl    %ecx, %\segment
        .endr
        addl    %ebx, %esp

        // Nothing uses a task or a local table, but hardware virtualisation wants both registers valid.
        ltr     %di
        .irp    register, ecx, edx, ebx, ebp, edi
        xorl    %\register, %\register
        .endr
        lldt    %cx
        jmp     *%eax
