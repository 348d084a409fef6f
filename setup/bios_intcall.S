// The one way into the BIOS: a software interrupt with every register taken from a record.

#define BIOS_REGS_SIZE 44
#define SAVED_ECX 24                            // in what PUSHAL lays on the stack
#define INT_OPCODE 0xcd

        .code16
        .text

// In: AL = the interrupt, EDX = the `bios_regs` to load, ECX = the `bios_regs` to fill or 0, CS = DS = ES = SS.
// Changes no register, whatever the BIOS does.
        .globl  bios_intcall
bios_intcall:
        pushfl
        pushw   %fs
        pushw   %gs
        pushal

        cmpb    %al, .Linterrupt
        je      1f
        movb    %al, .Linterrupt
        jmp     1f                              // a 386 or 486 may have fetched the old byte already
1:
        subw    $BIOS_REGS_SIZE, %sp
        movw    %dx, %si
        movw    %sp, %di
        movw    $BIOS_REGS_SIZE / 4, %cx
        rep movsl
        popal
        .irp    segment, gs, fs, es, ds
        popw    %\segment
        .endr
        popfl

        .byte   INT_OPCODE
.Linterrupt:
        .byte   0

        pushfl
        .irp    segment, ds, es, fs, gs
        pushw   %\segment
        .endr
        pushal

        // What compiled code takes for granted.
        cld
        movzwl  %sp, %esp
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es

        movw    BIOS_REGS_SIZE + SAVED_ECX(%esp), %di
        testw   %di, %di
        jz      1f
        movw    %sp, %si
        movw    $BIOS_REGS_SIZE / 4, %cx
        rep movsl
1:      addw    $BIOS_REGS_SIZE, %sp

        popal
        popw    %gs
        popw    %fs
        popfl
        retl
