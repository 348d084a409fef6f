/* The stand-in kernel, in the shape that the image requires of any kernel. */
MAP_START = 0xffffffff80000000;

/* The entry is given as a physical address. */
ENTRY(physical_entry)
EXTERN(kernel_entry)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  percpu PT_LOAD FLAGS(6);
  zeros PT_LOAD FLAGS(6);
}

SECTIONS {
  . = MAP_START + 0x1000000;
  .text : AT(ADDR(.text) - MAP_START) { _text = .; *(.text.entry) *(.text .text.*) } :text
  physical_entry = ABSOLUTE(kernel_entry - MAP_START);

  /* UEFI firmware may make the pages of .text read-only. */
  . = ALIGN(0x1000);
  .data : AT(ADDR(.data) - MAP_START) { *(.rodata .rodata.* .data .data.*) } :data

  /* Per-CPU variables are linked at 0 and reached through GS. This is the boot processor's copy. */
  . = ALIGN(0x1000);
  _percpu_load = .;
  .percpu 0 : AT(_percpu_load - MAP_START) { *(.percpu .percpu.*) } :percpu
  . = ALIGN(_percpu_load + SIZEOF(.percpu), 0x1000);

  /* The unpacker clears nothing, so .bss must be in the file. It is, because a section with contents follows. */
  .bss : AT(ADDR(.bss) - MAP_START) { _bss = .; *(.bss .bss.*) } :zeros
  .brk : AT(ADDR(.brk) - MAP_START) ALIGN(0x1000) { *(.brk) }
  _end = .;

  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
