// Where the module's code conventions lead. This kernel traces nothing, needs no guard against speculation and
// has no other work to run, so all three return at once.

// They change no register. __fentry__ runs before the function has saved its arguments, and
// __x86_return_thunk is jumped to with the function's result in place.
        .text
        .globl  __fentry__, __x86_return_thunk, __SCT__cond_resched
__fentry__:
__x86_return_thunk:
__SCT__cond_resched:
        ret
