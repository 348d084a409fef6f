// The processor features that the kernel requires, as the bits in which CPUID reports them. The image's
// assembly includes this too, so it holds numbers and nothing else.
#pragma once

// CPUID 1 EDX
#define CPUID_FPU_BIT 0
#define CPUID_PSE_BIT 3
#define CPUID_MSR_BIT 5
#define CPUID_PAE_BIT 6
#define CPUID_CX8_BIT 8
#define CPUID_CMOV_BIT 15
#define CPUID_FXSR_BIT 24
#define CPUID_SSE_BIT 25
#define CPUID_SSE2_BIT 26

// CPUID 0x80000001 EDX
#define CPUID_LM_BIT 29

// CPUID 1 EDX, but for the two that firmware may have switched off.
#define REQUIRED_BASIC_FEATURES                                                                \
  ((1 << CPUID_FPU_BIT) | (1 << CPUID_PSE_BIT) | (1 << CPUID_MSR_BIT) | (1 << CPUID_PAE_BIT) | \
   (1 << CPUID_CX8_BIT) | (1 << CPUID_CMOV_BIT) | (1 << CPUID_FXSR_BIT))
#define REQUIRED_SSE_FEATURES ((1 << CPUID_SSE_BIT) | (1 << CPUID_SSE2_BIT))

// CPUID 0x80000001 EDX
#define REQUIRED_EXTENDED_FEATURES (1 << CPUID_LM_BIT)
