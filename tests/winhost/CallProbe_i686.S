/*
 * int mizorelCallProbe(const void *fn, int nArgs, const unsigned *args,
 *                      int misalign, int *stackDelta)
 *
 * Calls fn with nArgs 4-byte arguments pushed from the last to the first, the
 * way a 32-bit Windows host calls a stdcall function, on a stack that is
 * misalign bytes (0, 4, 8 or 12) below a 16-byte boundary before the pushes.
 * Returns fn's result and stores in *stackDelta how far the stack pointer
 * after the call lies from where it was before the pushes: 0 when the callee
 * removed its arguments (stdcall), -4 * nArgs when it left them (cdecl).
 */
    .text
    .globl _mizorelCallProbe
    .def _mizorelCallProbe; .scl 2; .type 32; .endef
_mizorelCallProbe:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    andl $-16, %esp
    subl 20(%ebp), %esp         /* misalign */
    movl %esp, %ebx             /* the stack pointer before the pushes */
    movl 12(%ebp), %ecx         /* nArgs */
    movl 16(%ebp), %esi         /* args */
1:
    testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)       /* args[nArgs - 1] first */
    decl %ecx
    jmp 1b
2:
    call *8(%ebp)
    movl %esp, %ecx
    subl %ebx, %ecx
    movl 24(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
