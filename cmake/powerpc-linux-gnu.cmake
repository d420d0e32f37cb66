# Cross build for the units: Linux/glibc on 32-bit big-endian PowerPC, with
# Debian's cross toolchain (g++-powerpc-linux-gnu). Target programs, the test
# suite among them, run on this machine through qemu user-mode emulation, or
# with QC_PPC_VM on the project's PowerPC kernel (dev/units/ppc-unit).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(qc_triple powerpc-linux-gnu)
set(qc_target_root /usr/${qc_triple})

set(CMAKE_C_COMPILER ${qc_triple}-gcc)
set(CMAKE_CXX_COMPILER ${qc_triple}-g++)
find_program(CMAKE_READELF ${qc_triple}-readelf REQUIRED)

# Debian's cross compiler is built with sysroot "/" and finds the target's
# headers and libraries under /usr/powerpc-linux-gnu on its own; passing that
# directory as --sysroot would make the linker look beneath it a second time.
# So the target root only steers CMake's own searches: libraries, headers and
# packages from the target, programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${qc_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QC_PPC_VM)
	# Preset ppc-vm: every target program runs on the project's own PowerPC
	# kernel, booted under qemu-system-ppc by the ppc unit, with the parts
	# (kernel, driver, init) this build tree makes.
	get_filename_component(qc_ppc_unit ${CMAKE_CURRENT_LIST_DIR}/../dev/units/ppc-unit/ppc-unit
		ABSOLUTE)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${qc_ppc_unit} --parts ${CMAKE_BINARY_DIR}/dev/units --)
else()
	# -L gives the emulated dynamic linker the target's /lib and /usr/lib.
	find_program(QC_QEMU_PPC qemu-ppc REQUIRED)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${QC_QEMU_PPC} -L ${qc_target_root})
endif()
