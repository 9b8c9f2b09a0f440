/* Linked into every program built with mimalloc. A log reader frees a tree
 * of many megabytes and builds the next one at once: memory handed back to
 * the system straight away is faulted in again page by page, so freed pages
 * are kept for a second first. The MIMALLOC_ environment variables still
 * override this. */
#include <mimalloc.h>

void tarvoAllocatorOptions(void);

__attribute__((constructor)) void tarvoAllocatorOptions(void)
{
    mi_option_set_default(mi_option_decommit_delay, 1000);
    mi_option_set_default(mi_option_segment_decommit_delay, 1000);
}
