// What the 32-bit entry needs in an SEV guest: a #VC handler for CPUID, and the encryption bit.
#include "boot/x86.inc"

#define CPUID_EXTENDED 0x80000000
#define CPUID_ENCRYPTED_MEMORY 0x8000001f
#define EAX_SEV 0x02
#define EBX_CBIT_POSITION 0x3f

#define MSR_SEV_STATUS 0xc0010131
#define SEV_ENABLED 0x01

#define MSR_GHCB 0xc0010130
#define MSR_CPUID_REQUEST 0x004
#define MSR_CPUID_ANSWER 0x005
#define MSR_TERMINATE_REQUEST 0x100             // with reason set 0 and code 0
#define REGISTER_SHIFT 30

#define VECTOR_VC 29
#define EXIT_CPUID 0x72
#define CPUID_LENGTH 2
#define IDT_SIZE (32 * 8)
#define PRESENT_INTERRUPT_GATE 0x8e00

// Sends EDX:EAX to the hypervisor. Clobbers ECX.
.macro ghcb_msr_request
        movl    $MSR_GHCB, %ecx
        wrmsr
        rep; vmmcall                            // VMGEXIT
.endm

        .text
        .code32

// Loads an IDT whose one gate is that of #VC. Clobbers EAX, ECX and EDX.
        .globl  load_idt32
load_idt32:
        address_of vc_cpuid_handler32, %eax
        address_of boot_idt32, %edx
        movl    $VECTOR_VC, %ecx
        call    set_idt_gate32
        address_of boot_idt32_desc, %eax
        movl    %edx, 2(%eax)
        lidt    (%eax)
        ret

// In: EAX = the handler, ECX = the vector, EDX = the table.
set_idt_gate32:
        movl    %eax, (%edx, %ecx, 8)
        movw    $CODE32_SELECTOR, 2(%edx, %ecx, 8)
        movl    %eax, 4(%edx, %ecx, 8)
        movw    $PRESENT_INTERRUPT_GATE, 4(%edx, %ecx, 8)
        ret

// In: EDI = the register (0 to 3 for EAX to EDX), ESI = the function.
// Out: EAX = 0 and EDX = the value, or EAX = -1. Clobbers ECX.
ghcb_msr_cpuid:
        movl    %edi, %eax
        shll    $REGISTER_SHIFT, %eax
        orl     $MSR_CPUID_REQUEST, %eax
        movl    %esi, %edx
        ghcb_msr_request
        rdmsr
        andl    $(1 << REGISTER_SHIFT) - 1, %eax
        subl    $MSR_CPUID_ANSWER, %eax
        jz      1f
        movl    $-1, %eax
1:      ret

// Entered through its gate, with the exit code on the stack. Changes only the four results of CPUID.
#define SAVED_EAX 8
#define SAVED_EXIT_CODE 24
vc_cpuid_handler32:
        .irp    register, edx, ecx, ebx, eax, esi, edi
        pushl   %\register
        .endr
        cmpl    $EXIT_CPUID, SAVED_EXIT_CODE(%esp)
        jne     .Lterminate

        movl    %eax, %esi
        xorl    %edi, %edi
1:      call    ghcb_msr_cpuid
        testl   %eax, %eax
        jnz     .Lterminate
        movl    %edx, SAVED_EAX(%esp, %edi, 4)
        incl    %edi
        cmpl    $4, %edi
        jb      1b

        // Only an SEV guest gets here, so the hypervisor may not say that this is none.
        cmpl    $CPUID_EXTENDED, %esi
        jne     1f
        cmpl    $CPUID_ENCRYPTED_MEMORY, SAVED_EAX(%esp)
        jb      .Lterminate
1:      cmpl    $CPUID_ENCRYPTED_MEMORY, %esi
        jne     1f
        testb   $EAX_SEV, SAVED_EAX(%esp)
        jz      .Lterminate
1:
        .irp    register, edi, esi, eax, ebx, ecx, edx
        popl    %\register
        .endr
        addl    $4, %esp
        addl    $CPUID_LENGTH, (%esp)
        iretl

.Lterminate:
        movl    $MSR_TERMINATE_REQUEST, %eax
        xorl    %edx, %edx
        ghcb_msr_request
        hlt
        jmp     .Lterminate

// Out: EAX = the position of the encryption bit, or 0 unless this is an SEV guest. Clobbers ECX and EDX.
        .globl  get_sev_cbit_position
get_sev_cbit_position:
        pushl   %ebx
        movl    $CPUID_EXTENDED, %eax
        cpuid
        cmpl    $CPUID_ENCRYPTED_MEMORY, %eax
        jb      1f
        movl    $CPUID_ENCRYPTED_MEMORY, %eax
        cpuid
        testb   $EAX_SEV, %al
        jz      1f
        movl    $MSR_SEV_STATUS, %ecx
        rdmsr
        testb   $SEV_ENABLED, %al
        jnz     2f
1:      xorl    %ebx, %ebx
2:      movl    %ebx, %eax
        andl    $EBX_CBIT_POSITION, %eax
        popl    %ebx
        ret

// Returns only if the new tables map the image encrypted, as every access is while paging is off.
// In: CR3 = the new tables, EFER.LME set, paging off. Clobbers EAX, ECX and EDX.
        .globl  verify_sev_cbit32
verify_sev_cbit32:
        address_of sev_status, %eax
        cmpl    $0, (%eax)
        jne     1f
        ret

1:      pushl   %ebx
        pushl   %esi
        address_of cbit_check_value, %esi
1:      rdrand  %eax
        jnc     1b
1:      rdrand  %edx
        jnc     1b
        movl    %eax, (%esi)
        movl    %edx, 4(%esi)

        // The stack cannot be trusted until the comparison has passed.
        movl    %cr0, %ebx
        movl    $CR0_PG | CR0_PE, %ecx
        movl    %ecx, %cr0
        cmpl    %eax, (%esi)
        jne     .Lwrong_cbit
        cmpl    %edx, 4(%esi)
        jne     .Lwrong_cbit
        movl    %ebx, %cr0
        popl    %esi
        popl    %ebx
        ret

.Lwrong_cbit:
        hlt
        jmp     .Lwrong_cbit

        .data
        .balign 8
boot_idt32:
        .skip   IDT_SIZE
boot_idt32_desc:
        .word   IDT_SIZE - 1
        .long   0
