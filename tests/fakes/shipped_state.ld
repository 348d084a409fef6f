/* Gathers the variables of the shipped code in one place, from every library named lib*_on_host.a. */
SECTIONS {
  .shipped_state : {
    shipped_state_start = .;
    *_on_host.a:*(.data .data.early .data.rel .data.rel.local .bss .bss.*)
    shipped_state_end = .;
  }
}
INSERT BEFORE .data;
