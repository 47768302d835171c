/* Declarations for the Windows compile check only (see ../README.md):
 * the part of ICU's <unicode/uchar.h> that our sources use. */
#pragma once

#include <stdint.h>

typedef int32_t UChar32;

#define U_FOLD_CASE_DEFAULT 0

#ifdef __cplusplus
extern "C" {
#endif

UChar32 u_foldCase(UChar32 c, uint32_t options);

#ifdef __cplusplus
}
#endif
