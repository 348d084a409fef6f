/* The protected-mode part. Its addresses count from its first byte, and it runs wherever it is put.
   The image tool links it for each kernel, with `_payload_size` defined, and then fills the gaps left here. */
ENTRY(startup32_entry)
EXTERN(pe_entry64 handover_entry32 compat_entry32)

PHDRS {
  code PT_LOAD;
  data PT_LOAD;
}

SECTIONS {
  . = 0;
  .head : { _head = .; KEEP(*(.head)) } :code
  .payload (READONLY) : { _payload = .; . += _payload_size; BYTE(0) }
  .text : { _text = .; *(.text .text.*) }
  .rodata : {
    *(SORT_BY_ALIGNMENT(.rodata*))
    . = ALIGN(8);
    _build_constants = .;
    . += 32;
    _kernel_info = .;
    . += 16;
  }

  /* Firmware protects each PE section by itself, so each starts a page. */
  _sbat = ALIGN(0x1000);
  . = _sbat + 0x1000;
  .data : {
    _data = .;
    *(SORT_BY_ALIGNMENT(.data*))
    . = ALIGN(. + 4, 0x200);  /* the file ends here, with image_crc32 */
    _edata = .;
  } :data

  .bss : ALIGN(0x1000) {
    _bss = .;
    *(.bss..stack)
    *(SORT_BY_ALIGNMENT(.bss.[!.]*) .bss)
    . = ALIGN(8);
    _ebss = .;
  }
  .page_tables : { *(.bss..page_tables) *(.bss..spare_top_table) }
  _end = .;

  /* Nothing relocates the image when it is loaded, and then it moves itself. */
  .addresses : { *(.got .got.plt .plt .plt.*) }
  .rela.dyn : { *(.rela.*) }
  .constructors : { KEEP(*(.init_array* .ctors*)) }
  ASSERT(SIZEOF(.addresses) == 0 && SIZEOF(.rela.dyn) == 0, "the image's initialised data holds an address")
  ASSERT(SIZEOF(.constructors) == 0, "the image has a static constructor")

  /DISCARD/ : { *(.dynamic .dynsym .dynstr .hash .gnu.hash .gnu.version* .interp .comment .note.* .eh_frame) }
}
