// A BIOS loader in one sector, which grants the setup program no more than the boot protocol promises. The
// sectors behind it hold the setup segment, ready made; boot_sector.cpp fills in the variables at the end.

#define RUBBISH 0xa5a5a5a5
#define TELETYPE 0x0e
#define PAGE_0_GREY 0x0007
#define ODD_CALL 0xff
#define TELETYPE_LOG_SIZE 0xfffe

// With `log_teletype` set, every character handed to the BIOS teletype goes here, behind a 16-bit count.
        .globl  teletype_log
        .set    teletype_log, 0x60000

// Spoils every register but CS, SS and SP. Interrupts must be off.
        .macro  spoil_registers
        .irp    register, eax, ebx, ecx, edx, esi, edi, ebp
        movl    $RUBBISH, %\register
        .endr
        .irp    segment, ds, es, fs, gs
        movw    %ax, %\segment
        .endr
        orl     $RUBBISH & 0xffff0000, %esp
        std
        .endm

        .code16
        .text
        .globl  boot_sector
boot_sector:
        ljmp    $0, $1f
1:      xorw    %ax, %ax
        movw    %ax, %ds
        movb    $0x42, %ah                      // extended read, from the drive in DL
        movw    $disk_packet, %si
        int     $0x13
        cli
        jc      stop

        cmpw    $0, log_teletype
        je      1f
        movw    $teletype_log >> 4, %ax
        movw    %ax, %es
        movw    $0, %es:0
        movl    $video_service, %eax
        xchgl   %eax, 0x10 * 4
        movl    %eax, bios_video_service
1:

        cmpw    $0, shut_a20
        je      1f
        inb     $0x92, %al
        andb    $~3, %al
        outb    %al, $0x92
        movl    $system_service, %eax
        xchgl   %eax, 0x15 * 4
        movl    %eax, bios_system_service
1:
        movw    stack_segment, %ss
        movw    stack_pointer, %sp
        spoil_registers
        movw    %cs:setup_segment, %ds
        ljmp    *%cs:entry_offset

// Instead of opening the A20 gate or giving the size of extended memory, this spoils every register.
system_service:
        cmpw    $0x2401, %ax
        je      1f
        cmpb    $0x88, %ah
        je      2f
        ljmp    *%cs:bios_system_service
1:      incw    %cs:a20_requests
2:      spoil_registers
        lret    $2

// Logs each character for the teletype, as long as there is room, and goes on to the BIOS. A call that names
// another page, colour or count than page 0 in grey and one character is logged as ODD_CALL.
video_service:
        cmpb    $TELETYPE, %ah
        jne     3f
        pushw   %ds
        pushw   %bx
        pushw   %ax
        cmpw    $PAGE_0_GREY, %bx
        jne     1f
        cmpw    $1, %cx
        je      2f
1:      movb    $ODD_CALL, %al
2:      pushw   $teletype_log >> 4
        popw    %ds
        movw    %ds:0, %bx
        cmpw    $TELETYPE_LOG_SIZE, %bx
        jae     1f
        movb    %al, %ds:2(%bx)
        incw    %ds:0
1:      popw    %ax
        popw    %bx
        popw    %ds
3:      ljmp    *%cs:bios_video_service

// For `realmode_swtch`. CS = 0x7c0.
hook:   pushfw
        popw    %cs:flags_at_hook - boot_sector
        cli
        spoil_registers
        lret

// For `code32_start`: these bytes mean the same in 32 bits.
stop:   hlt
        jmp     stop

disk_packet:
        .word   16
sectors:
        .word   0
        .word   0
setup_segment:
        .word   0
        .quad   1

bios_system_service:
        .long   0
bios_video_service:
        .long   0
        .irp    variable, entry_offset, entry_segment, stack_segment, stack_pointer, shut_a20, a20_requests, flags_at_hook, log_teletype
\variable:
        .word   0
        .endr

        .org    510
        .word   0xaa55
