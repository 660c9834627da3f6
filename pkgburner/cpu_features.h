// Instruction-set checks for the fast paths. With glibc they read what the C
// library found at start-up (<sys/platform/x86.h>): no CPUID at the call,
// which is slow under a hypervisor. Elsewhere (and with clang, which does not
// take that header in C++) the compiler's own check.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define ZRV_CPU_HAS(glibc_name, compiler_name) CPU_FEATURE_ACTIVE(glibc_name)
#else
#define ZRV_CPU_HAS(glibc_name, compiler_name) __builtin_cpu_supports(compiler_name)
#endif
#endif
