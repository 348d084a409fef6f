// The check that this processor can run the image, with the repairs for features that firmware switched off.

#include "required_cpu_features.h"

#define MSR_MISC_ENABLE 0x1a0
#define XD_DISABLE_HIGH_BIT 2                   // bit 34
#define MSR_HWCR 0xc0010015
#define SSE_DISABLE_BIT 15

// Jumps to `otherwise` unless CPUID 0 returned these three words of a vendor name.
.macro require_vendor ebx, edx, ecx, otherwise
        cmpl    $\ebx, %ebx
        jne     \otherwise
        cmpl    $\edx, %edx
        jne     \otherwise
        cmpl    $\ecx, %ecx
        jne     \otherwise
.endm

// Out: EAX = 0 if the processor will do, 1 if not. Clobbers ECX and EDX.
        .text
        .code32
        .globl  cpu_verify
cpu_verify:
        pushl   %ebx
        pushl   %edi
        pushfl
        pushl   $0
        popfl

        xorl    %edi, %edi                      // EDI = 1 while the SSE repair may be tried
        xorl    %eax, %eax
        cpuid
        testl   %eax, %eax
        jz      .Lunsuitable

        require_vendor 0x68747541, 0x69746e65, 0x444d4163, 1f                   // "AuthenticAMD"
        incl    %edi
1:      require_vendor 0x756e6547, 0x49656e69, 0x6c65746e, .Lcheck_features     // "GenuineIntel"

        // The execute-disable switch exists from family 6, model 13 on.
        movl    $1, %eax
        cpuid
        movl    %eax, %ecx
        andl    $0x0ff00f00, %eax               // extended family and family
        cmpl    $6 << 8, %eax
        jb      .Lcheck_features
        ja      1f
        andl    $0x000f00f0, %ecx               // extended model and model
        cmpl    $13 << 4, %ecx
        jb      .Lcheck_features
1:      movl    $MSR_MISC_ENABLE, %ecx
        rdmsr
        btrl    $XD_DISABLE_HIGH_BIT, %edx
        jnc     .Lcheck_features
        wrmsr

.Lcheck_features:
        movl    $1, %eax
        cpuid
        notl    %edx
        testl   $REQUIRED_BASIC_FEATURES, %edx
        jnz     .Lunsuitable

        movl    $0x80000000, %eax
        cpuid
        cmpl    $0x80000001, %eax
        jb      .Lunsuitable
        movl    $0x80000001, %eax
        cpuid
        btl     $CPUID_LM_BIT, %edx
        jnc     .Lunsuitable

.Lcheck_sse:
        movl    $1, %eax
        cpuid
        xorl    %eax, %eax
        notl    %edx
        testl   $REQUIRED_SSE_FEATURES, %edx
        jz      .Lreturn
        decl    %edi
        jnz     .Lunsuitable
        movl    $MSR_HWCR, %ecx
        rdmsr
        btrl    $SSE_DISABLE_BIT, %eax
        wrmsr
        jmp     .Lcheck_sse

.Lunsuitable:
        movl    $1, %eax
.Lreturn:
        popfl
        popl    %edi
        popl    %ebx
        ret
