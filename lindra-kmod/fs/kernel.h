/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The kernel interfaces the block-map code uses. In the kernel they come from the kernel's own
 * headers; the user-space build of the tests takes them from its own layer (uspace/kernel_layer.h).
 */
#ifndef _LINDRA_KERNEL_H
#define _LINDRA_KERNEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/build_bug.h>
#include <linux/bitops.h>
#include <linux/fs.h>
#include <linux/rwsem.h>
#include <linux/buffer_head.h>
#include <linux/kern_levels.h>
#include <asm/byteorder.h>
#else
#include "kernel_layer.h"
#endif

#endif /* _LINDRA_KERNEL_H */
