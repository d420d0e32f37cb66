# The imported target quilcustom::quilcustom: libquilcustom.so and its header.
include(${CMAKE_CURRENT_LIST_DIR}/quilcustomTargets.cmake)
