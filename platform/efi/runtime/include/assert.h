// Assertions of the EFI runtime: a failed check prints its expression, file
// and line on stderr and ends the image with status 1.
#ifdef __cplusplus
extern "C" {
#endif
void AssertionFailed(const char *expression, const char *file, int line) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif

#undef assert
#ifdef NDEBUG
#define assert(expression) ((void)0)
#else
#define assert(expression) \
    ((expression) ? (void)0 : AssertionFailed(#expression, __FILE__, __LINE__))
#endif
