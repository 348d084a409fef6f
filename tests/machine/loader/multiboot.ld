/* High enough to be out of the way of an image at its usual addresses. QEMU puts the modules behind it. */
ENTRY(multiboot_entry)

SECTIONS {
  . = 0x8000000;
  .text : { KEEP(*(.multiboot)) *(.text .text.* .rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) }
  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
