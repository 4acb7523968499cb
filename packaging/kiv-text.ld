/* The start-up, exit and call-stub code of the package's program before its functions, not after
   them: every command runs them, and the order file puts the everyday commands' functions first,
   so that all of it shares the first pieces of the text that the kernel maps. */
SECTIONS {
  .init : { KEEP(*(SORT_NONE(.init))) }
  .fini : { KEEP(*(SORT_NONE(.fini))) }
  .plt : { *(.plt) }
} INSERT BEFORE .text;
