// The real-mode entry: it gives compiled code its segments, its stack and its zero-initialised data.
#include "boot/x86.inc"

#define SIGNATURE 0x5a5aaa55
#define HIGHEST_STACK 0xfffc

#define BIOS_VIDEO 0x10
#define TELETYPE 0x0e
#define PAGE_0_GREY 0x0007

// All of this lies in the sector that the loader enters, so it is there however many others are missing.
        .code16
        .section .entry, "ax"

// In: real mode, DS = the segment with the image's first byte at offset 0. SS:SP counts only if SS = DS.
        .globl  setup_start
setup_start:
        movw    %ds, %ax
        movw    %ax, %es
        cld

        movw    %sp, %dx
        movw    %ss, %cx
        cmpw    %ax, %cx
        je      2f

        // The stack goes above the heap, and above our own data even if the heap is said to end below that.
        movw    $setup_end, %dx
        testb   $LOADFLAGS_HEAP_OK, BP_LOADFLAGS
        jz      1f
        cmpw    BP_HEAP_END_PTR, %dx
        jae     1f
        movw    BP_HEAP_END_PTR, %dx
1:      addw    $setup_stack_size, %dx
        jc      3f

2:      andw    $~3, %dx
        jnz     4f
3:      movw    $HIGHEST_STACK, %dx
4:      movw    %ax, %ss                        // holds interrupts off for one more instruction
        movzwl  %dx, %esp
        sti

        pushw   %ds
        pushw   $1f
        lretw
1:
        cmpl    $SIGNATURE, setup_signature
        jne     .Lincomplete

        movw    $_bss, %di
        movw    $setup_end, %cx
        subw    %di, %cx
        shrw    $2, %cx
        xorl    %eax, %eax
        rep stosl

        calll   setup_main

.Lincomplete:
        movw    $.Lincomplete_text, %si
1:      lodsb
        testb   %al, %al
        jz      setup_die
        movb    $TELETYPE, %ah
        movw    $PAGE_0_GREY, %bx
        movw    $1, %cx
        pushw   %si
        int     $BIOS_VIDEO
        popw    %si
        jmp     1b

// Interrupts stay as they are, so that the keyboard can still restart the machine.
        .globl  setup_die
setup_die:
        hlt
        jmp     setup_die

.Lincomplete_text:
        .asciz  "\007No setup signature found...\r\n"

// The last bytes that a loader must load.
        .section .signature, "a"
        .balign 4
setup_signature:
        .long   SIGNATURE
