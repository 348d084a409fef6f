/* Gathers the compiler's section for each function and variable into the sections of the module's file. */
SECTIONS {
  .text 0 : { *(.text .text.*) }
  .rodata.str1.1 0 : { *(.rodata*.str1.1) }
  .rodata 0 : { *(.rodata.*_name) *(.rodata.*_ethtool_ops) *(.rodata .rodata.*) }
  __patchable_function_entries 0 : { *(__patchable_function_entries) }
  .data..read_mostly 0 : { *(.data..read_mostly) }
  .data 0 : { *(.data .data.*) }
  .bss 0 : { *(.bss .bss.*) }
}
