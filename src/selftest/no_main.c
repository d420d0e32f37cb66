/* Intentionally empty: this program's entry point is libquilcustom's main. */
typedef int quilcustom_selftest_has_no_main;
