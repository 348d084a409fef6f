/* Where a BIOS puts a boot sector. */
ENTRY(boot_sector)

SECTIONS {
  . = 0x7c00;
  .text : { *(.text) }
  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
