/* Declarations for the Windows compile check only (see ../README.md):
 * the part of OpenSSL 3's <openssl/rand.h> that our sources use. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int RAND_bytes(unsigned char *buf, int num);

#ifdef __cplusplus
}
#endif
