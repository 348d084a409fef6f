// The 32-bit and 64-bit entries of the protected-mode part, and its move to the top of the output region.
//
//   output = the load address, rounded up to `kernel_alignment`, and at least KERNEL_LINK_ADDRESS
//   target = where a copy of the part must start in order to end at output + `init_size`
#include "boot/x86.inc"

#define BOOT_STACK_SIZE 0x4000
#define EARLY_STACK_SIZE 0x800
#define FIRST_MAP_PAGES 6                       // one PML4, one PDPT and four page directories: 4 GiB
#define TABLE_FLAGS (PAGE_PRESENT | PAGE_WRITABLE | PAGE_USER)
#define LARGE_PAGE_FLAGS (PAGE_PRESENT | PAGE_WRITABLE | PAGE_LARGE | PAGE_GLOBAL)

#define FLAT_CODE (SEGMENT_PRESENT | SEGMENT_CODE_OR_DATA | SEGMENT_EXECUTABLE | SEGMENT_READABLE)
#define FLAT_DATA (SEGMENT_PRESENT | SEGMENT_CODE_OR_DATA | SEGMENT_WRITABLE)
#define FLAT_4_GIB(bits) (SEGMENT_LIMIT_IN_PAGES | (bits))

// 32-bit code has no addressing relative to the instruction pointer: it adds this to the address of `_head`.
#define OFFSET(symbol) ((symbol) - .Lhead)

        .section .head, "ax"
.Lhead:

// In: flat 32-bit protected mode, paging off, ESI = boot_params. There is no stack.
        .code32
        .globl  startup32_entry
startup32_entry:
        cld
        cli
        leal    BP_SCRATCH + 4(%esi), %esp      // room for one word

// In: as above, but with a stack and interrupts off. 32-bit UEFI firmware comes in here, perhaps without a block.
        .globl  startup32_with_stack
startup32_with_stack:
        address_of .Lhead, %ebp                 // EBP = _head from here on

        leal    OFFSET(head_gdt)(%ebp), %eax
        movl    %eax, 2(%eax)
        lgdt    (%eax)
        movl    $DATA_SELECTOR, %eax
        .irp    segment, ds, es, fs, gs, ss
        movl    %eax, %\segment
        .endr
        leal    OFFSET(boot_stack_top)(%ebp), %esp
        leal    OFFSET(1f)(%ebp), %eax
        pushl   $CODE32_SELECTOR
        pushl   %eax
        lretl
1:
        call    load_idt32
        call    cpu_verify
        testl   %eax, %eax
        jnz     .Lhalt

        // Under UEFI only the image's own memory is ours, and a handover loader need not have aligned it.
        leal    PAGE_SIZE - 1(%ebp), %ebx
        andl    $-PAGE_SIZE, %ebx
        cmpb    $0, OFFSET(firmware_is_64bit)(%ebp)
        je      .Lenable_long_mode

        // EBX = target. The tables go straight to their place in the copy, which the move does not touch.
        // Past the end of memory they would vanish, and the machine reset without a word; past 4 GiB the sums
        // wrap, and they would land on memory that is not ours. Then they go into the image's own memory, and the
        // 64-bit entry says why it stops.
        movl    BP_KERNEL_ALIGNMENT(%esi), %eax
        leal    -1(%ebp), %ebx
        addl    %eax, %ebx
        jc      .Lfirst_map_in_image            // rounded up past 4 GiB
        negl    %eax
        andl    %eax, %ebx
        cmpl    $KERNEL_LINK_ADDRESS, %ebx
        jae     1f
        movl    $KERNEL_LINK_ADDRESS, %ebx
1:      addl    BP_INIT_SIZE(%esi), %ebx
        jc      .Lfirst_map_in_image            // the output region passes 4 GiB
        subl    $OFFSET(_end), %ebx
        leal    OFFSET(page_table_area)(%ebx), %edi
        call    first_map_fits
        jnz     .Lenable_long_mode
.Lfirst_map_in_image:
        leal    PAGE_SIZE - 1(%ebp), %ebx
        andl    $-PAGE_SIZE, %ebx

.Lenable_long_mode:
        movl    %cr4, %eax
        btsl    $CR4_PAE_BIT, %eax
        movl    %eax, %cr4

        call    get_sev_cbit_position
        xorl    %edx, %edx
        testl   %eax, %eax
        jz      1f
        btsl    %eax, %edx                      // modulo 32: the bit is in the upper half of an entry
        movl    $1, OFFSET(sev_status)(%ebp)
1:      addl    $OFFSET(page_table_area), %ebx
        call    build_first_map
        movl    %ebx, %cr3
        movb    $1, OFFSET(first_map_in_use)(%ebp)     // the 64-bit entry may read all below 4 GiB

        prepare_long_mode
        movl    $TSS_SELECTOR, %eax
        ltr     %ax
        call    verify_sev_cbit32

        leal    OFFSET(.Lfrom_32_bits)(%ebp), %eax
        pushl   $CODE64_SELECTOR
        pushl   %eax
        movl    $CR0_PG | CR0_AM | CR0_WP | CR0_NE | CR0_ET | CR0_MP | CR0_PE, %eax
        movl    %eax, %cr0
        lretl

.Lhalt: hlt
        jmp     .Lhalt

// Builds an identity map of the first 4 GiB.
// In: EBX = FIRST_MAP_PAGES pages, EDX = the upper half of every entry. Clobbers EAX, ECX and EDI.
build_first_map:
        movl    %ebx, %edi
        xorl    %eax, %eax
        movl    $FIRST_MAP_PAGES * PAGE_SIZE / 4, %ecx
        rep stosl

        leal    PAGE_SIZE + TABLE_FLAGS(%ebx), %eax
        movl    %eax, (%ebx)
        movl    %edx, 4(%ebx)

        xorl    %ecx, %ecx
1:      addl    $PAGE_SIZE, %eax
        movl    %eax, PAGE_SIZE(%ebx, %ecx, 8)
        movl    %edx, PAGE_SIZE + 4(%ebx, %ecx, 8)
        incl    %ecx
        cmpl    $FIRST_MAP_PAGES - 2, %ecx
        jb      1b

        leal    2 * PAGE_SIZE(%ebx), %edi
        movl    $LARGE_PAGE_FLAGS, %eax
1:      movl    %eax, (%edi)
        movl    %edx, 4(%edi)
        addl    $8, %edi
        addl    $LARGE_PAGE_SIZE, %eax
        jnc     1b                              // until the address passes 4 GiB
        ret

// The upper halves of the registers are undefined after 32-bit code, and a loader may have left bits there.
        .code64
.Lfrom_32_bits:
        cmpb    $0, firmware_is_64bit(%rip)
        je      mixed_mode_resume64
        movl    %esi, %esi
        jmp     startup64_entry

// In: 64-bit mode, RSI = boot_params; the image, the block and the output region are identity-mapped.
// There is no stack. R15 = boot_params, RBP = output and RBX = target from here to the jump into the kernel.
        .org    0x200
        .globl  startup64_entry
startup64_entry:
        cld
        cli
        xorl    %eax, %eax
        .irp    segment, ds, es, ss, fs, gs
        movl    %eax, %\segment
        .endr

        movq    %rsi, %r15
        movl    BP_KERNEL_ALIGNMENT(%r15), %eax
        leaq    .Lhead - 1(%rip), %rbp
        addq    %rax, %rbp
        negq    %rax
        andq    %rax, %rbp
        cmpq    $KERNEL_LINK_ADDRESS, %rbp
        jae     1f
        movl    $KERNEL_LINK_ADDRESS, %ebp
1:      movl    BP_INIT_SIZE(%r15), %ebx
        subl    $OFFSET(_end), %ebx
        addq    %rbp, %rbx
        leaq    early_stack_top(%rip), %rsp     // the copy's may lie past the end of memory
        movq    %r15, %rdi
        leaq    .Lhead(%rip), %rsi
        call    check_room_for_move             // which halts with a word
        leaq    OFFSET(boot_stack_top)(%rbx), %rsp

        leaq    head_gdtr64(%rip), %rax
        addq    %rax, 2(%rax)
        lgdt    (%rax)
        leaq    1f(%rip), %rax
        pushq   $CODE64_SELECTOR
        pushq   %rax
        lretq
1:
        call    load_first_stage_idt
        movq    %r15, %rdi
        call    sev_guest_setup
        movq    %r15, %rdi
        leaq    OFFSET(spare_top_table)(%rbx), %rsi
        call    configure_paging_levels

        pushq   $0
        popfq

        // The copy lies above the original and may overlap it, so go from the top down.
        leaq    _bss - 8(%rip), %rsi
        leaq    OFFSET(_bss - 8)(%rbx), %rdi
        movl    $OFFSET(_bss), %ecx
        shrl    $3, %ecx
        std
        rep movsq
        cld

        leaq    OFFSET(head_gdtr64)(%rbx), %rax
        leaq    OFFSET(head_gdt)(%rbx), %rdx
        movq    %rdx, 2(%rax)
        lgdt    (%rax)
        leaq    OFFSET(relocated_entry)(%rbx), %rax
        jmp     *%rax

// Runs in the copy, and lies behind the payload: what is in front of it is overwritten during the unpacking.
        .text
relocated_entry:
        leaq    _bss(%rip), %rdi
        leaq    _ebss(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx
        xorl    %eax, %eax
        rep stosq                               // the stack too: it holds nothing

        call    load_second_stage_idt
        movq    %r15, %rdi
        call    init_identity_maps
        movq    %r15, %rdi
        movq    %rbp, %rsi
        call    prepare_kernel_image
        movq    %r15, %rsi
        jmp     *%rax

// Too long for the space in front of the 64-bit entry. It runs before the move, in the loaded part.
        .code32
// Whether the first map's pages at EDI, in the copy, lie in usable memory, by the e820 table and, when it is full,
// the entries that its `setup_data` chain holds, as far as the 64-bit entry's check reads them. Entries may
// come in any order and split that memory, so each pass takes in every entry that continues the stretch from
// the pages' start, and a pass that takes in none ends the search. A block without a table says nothing, and
// is taken to have it. In: ESI = boot_params. Out: ZF clear when they do.
// Clobbers EAX, ECX, EDX and EDI.
first_map_fits:
        cmpb    $0, BP_E820_ENTRIES(%esi)
        je      .Lfits
        pushl   %ebx
        pushl   %ebp
        leal    FIRST_MAP_PAGES * PAGE_SIZE(%edi), %edx       // where they end
        movl    %edi, %ebx                      // EBX = where the stretch ends
.Lpass:
        xorl    %ebp, %ebp                      // EBP = whether this pass reached further
        movzbl  BP_E820_ENTRIES(%esi), %ecx
        cmpl    $E820_TABLE_ENTRIES, %ecx
        jb      1f
        movl    $E820_TABLE_ENTRIES, %ecx
1:      leal    BP_E820_TABLE(%esi), %edi
        call    reach_further
        cmpb    $E820_TABLE_ENTRIES, BP_E820_ENTRIES(%esi)
        jb      .Lpassed                        // only the entries past the 128th travel in the chain

        pushl   $EXTENSION_ENTRIES_READ         // 4(%esp): the entries left to read
        pushl   $CHAIN_NODES_READ               // (%esp): the nodes left to read
        movl    BP_SETUP_DATA(%esi), %edi
        cmpl    $0, BP_SETUP_DATA + 4(%esi)
        jne     .Lchain_read                    // out of reach above 4 GiB
.Lnode: testl   %edi, %edi
        jz      .Lchain_read
        decl    (%esp)
        js      .Lchain_read
        cmpl    $-SETUP_DATA_SIZE, %edi         // its header passes 4 GiB
        ja      .Lchain_read
        cmpl    $SETUP_DATA_E820_EXTENSION, SETUP_DATA_TYPE(%edi)
        jne     .Lnext_node
        movl    SETUP_DATA_LEN(%edi), %eax
        movl    %eax, %ecx
        addl    %edi, %ecx
        jc      .Lchain_read                    // its data passes 4 GiB
        addl    $SETUP_DATA_SIZE, %ecx
        jc      .Lchain_read
        pushl   %edx
        xorl    %edx, %edx
        movl    $E820_ENTRY_SIZE, %ecx
        divl    %ecx
        popl    %edx
        subl    %eax, 4(%esp)
        jb      .Lchain_read                    // more entries than are read
        movl    %eax, %ecx
        pushl   %edi
        addl    $SETUP_DATA_SIZE, %edi
        call    reach_further
        popl    %edi
.Lnext_node:
        cmpl    $0, SETUP_DATA_NEXT + 4(%edi)
        jne     .Lchain_read
        movl    SETUP_DATA_NEXT(%edi), %edi
        jmp     .Lnode
.Lchain_read:
        addl    $8, %esp

.Lpassed:
        cmpl    %edx, %ebx
        jae     1f
        testl   %ebp, %ebp
        jnz     .Lpass
1:      cmpl    %edx, %ebx                      // CF set when the stretch ends before they do
        sbbl    %eax, %eax
        incl    %eax                            // 0 then, else 1
        popl    %ebp
        popl    %ebx
        ret
.Lfits: orl     $1, %eax
        ret

// Takes in each of ECX entries at EDI that continues the stretch to EBX, moving EBX to its end and setting
// EBP. An end above 4 GiB is taken as 0xffffffff, past which the 32-bit entry builds nothing.
// Clobbers EAX, ECX and EDI.
reach_further:
        jecxz   3f
1:      cmpl    $E820_TYPE_RAM, 16(%edi)
        jne     2f
        cmpl    $0, 4(%edi)                     // it starts above 4 GiB
        jne     2f
        cmpl    %ebx, (%edi)                    // it starts past the stretch's end
        ja      2f
        movl    (%edi), %eax
        addl    8(%edi), %eax
        jc      4f                              // it ends above 4 GiB
        cmpl    $0, 12(%edi)
        je      5f
4:      movl    $-1, %eax
5:      cmpl    %ebx, %eax
        jbe     2f                              // it ends within the stretch
        movl    %eax, %ebx
        movl    $1, %ebp
2:      addl    $E820_ENTRY_SIZE, %edi
        loop    1b
3:      ret

        .data
        .balign 16
head_gdtr64:
        .word   .Lgdt_end - head_gdt - 1
        .quad   head_gdt - head_gdtr64          // the 64-bit entry adds this record's address
        .balign 16
head_gdt:
        .word   .Lgdt_end - head_gdt - 1        // the processor never reads the null entry: it is the 32-bit GDTR
        .long   0
        .word   0
        .quad   SEGMENT_DESCRIPTOR(FLAT_4_GIB(SEGMENT_32_BIT), FLAT_CODE, 0, 0xfffff)  // CODE32_SELECTOR
        .quad   SEGMENT_DESCRIPTOR(FLAT_4_GIB(SEGMENT_64_BIT), FLAT_CODE, 0, 0xfffff)  // CODE64_SELECTOR
        .quad   SEGMENT_DESCRIPTOR(FLAT_4_GIB(SEGMENT_32_BIT), FLAT_DATA, 0, 0xfffff)  // DATA_SELECTOR
        .quad   SEGMENT_DESCRIPTOR(SEGMENT_LIMIT_IN_PAGES, SEGMENT_PRESENT | SEGMENT_TSS, 0, 0), 0  // TSS_SELECTOR
.Lgdt_end:

// Loaded with the part, so it is there before the move, whatever memory follows.
        .section .data.early_stack, "aw"
        .balign 16
        .skip   EARLY_STACK_SIZE
early_stack_top:

        .section .bss..stack, "aw", @nobits
        .balign 16
        .skip   BOOT_STACK_SIZE
boot_stack_top:

        .section .bss..spare_top_table, "aw", @nobits
        .balign PAGE_SIZE
spare_top_table:
        .skip   PAGE_SIZE
