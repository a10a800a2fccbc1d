/* The kernel's crc32_le on top of zlib: crc32_le(seed, b) = ~crc32(~seed, b). */
#include <limits.h>
#include <zlib.h>

#include "lindra-utils/lib/lindra.h"

uint32_t lindra_crc32_le(uint32_t seed, const void *buf, size_t len)
{
	const unsigned char *p = buf;
	uLong crc = (~seed) & 0xffffffffUL;

	while (len > 0) {
		uInt chunk = len > UINT_MAX ? UINT_MAX : (uInt)len;

		crc = crc32(crc, p, chunk);
		p += chunk;
		len -= chunk;
	}
	return (uint32_t)(~crc & 0xffffffffUL);
}
