/* The baseline for the cost of being preloaded: a shared object with
 * nothing in it, linked like the library. */
__attribute__((visibility("hidden"))) int qc_empty_object;
