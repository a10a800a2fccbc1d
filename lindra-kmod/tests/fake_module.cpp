/*
 * Replaces the C functions that the block map calls with fakes acting on one FakeModule object,
 * which they find through g_current because their C signatures leave no room for a test context. A
 * test builds the object, fills in its fields and reads the results back from the same fields. The
 * DAT functions log the call first, then return an injected error if they can fail, and touch the
 * entry map last, so a failed call shows in calls but changes no entry. In each prepare and commit
 * pair, prepare picks or checks the entry number in the request and commit alone writes the map.
 */
#include "lindra-kmod/tests/fake_module.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include "lindra-kmod/fs/dat.h"
#include "lindra-kmod/fs/lindra.h"
}

namespace lindra::test {
namespace {

FakeModule* g_current = nullptr;

// The fakes are called from C: they report misuse as test failures instead of throwing.
FakeModule& dat_of(struct inode* dat) {
  // A wrong inode, null included, is recorded as a failure, but the call still runs against the
  // current object, so the C caller gets an ordinary answer.
  FakeModule& m = FakeModule::current();
  if (dat != &m.dat_inode) ADD_FAILURE() << "a DAT call on an inode that is not the DAT";
  return m;
}

std::string entry_call(const char* op, __u64 v) { return std::string(op) + " " + std::to_string(v); }

}  // namespace

FakeModule::FakeModule() {
  if (g_current != nullptr) ADD_FAILURE() << "one FakeModule at a time";
  g_current = this;
}

FakeModule::~FakeModule() { g_current = nullptr; }

FakeModule& FakeModule::current() {
  // There is no object to return a reference to here, and an exception would have to unwind
  // through C frames, so the process stops.
  if (g_current == nullptr) {
    std::fprintf(stderr, "a module function called without a FakeModule\n");
    std::abort();
  }
  return *g_current;
}

int FakeModule::error_of(const std::string& op) const {
  // The entry stays in the map, so an injected error repeats on later calls until the test erases
  // it. The value goes back unchanged, so tests store it negative, as in -EIO; 0 counts as no
  // error.
  const auto it = errors.find(op);
  return it == errors.end() ? 0 : it->second;
}

__u64 FakeModule::fresh_vblocknr(__u64 target) {
  // A target of 0 means no preference. With 7 free, target 7 returns 7 and the counter stays at
  // 1000; with 7 and 1000 both taken, it returns 1001 and leaves the counter at 1002. Ended
  // entries still count as taken, since they remain in the map.
  if (target != 0 && !dat.contains(target)) return target;
  while (dat.contains(next_vblocknr)) ++next_vblocknr;
  return next_vblocknr++;
}

}  // namespace lindra::test

using lindra::test::dat_of;
using lindra::test::entry_call;
using lindra::test::FakeModule;

extern "C" {

struct inode* lindra_bmap_get_dat(const struct lindra_bmap*) {
  FakeModule& m = FakeModule::current();
  return m.has_dat ? &m.dat_inode : nullptr;
}

__u64 lindra_bmap_data_get_key(const struct lindra_bmap*, const struct buffer_head* bh) {
  const auto& keys = FakeModule::current().keys;
  const auto it = keys.find(bh);
  if (it == keys.end()) {
    ADD_FAILURE() << "a buffer without a key";
    // The C caller needs some value after the failure is recorded, so it gets all ones.
    return ~0ULL;
  }
  return it->second;
}

__u64 lindra_bmap_find_target_seq(const struct lindra_bmap*, __u64) { return FakeModule::current().target_seq; }

__u64 lindra_bmap_find_target_in_group(const struct lindra_bmap*) { return FakeModule::current().target_in_group; }

int lindra_dat_translate(struct inode* dat, __u64 vblocknr, sector_t* blocknrp) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("translate", vblocknr));
  if (int e = m.error_of("translate")) return e;
  const auto it = m.dat.find(vblocknr);
  // An entry that was allocated but not started still has block number 0 and is reported just like
  // an absent or ended one. *blocknrp is left untouched in these cases.
  if (it == m.dat.end() || it->second.ended || it->second.blocknr == 0) return -ENOENT;
  *blocknrp = it->second.blocknr;
  return 0;
}

int lindra_dat_prepare_alloc(struct inode* dat, struct lindra_palloc_req* req) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("prepare_alloc", req->pr_entry_nr));
  if (int e = m.error_of("prepare_alloc")) return e;
  // The request comes in with the wanted number and leaves with the chosen one, while the log
  // keeps the wanted one: if 7 is taken, the log can read "prepare_alloc 7" and then "commit_alloc
  // 1000". The map is unchanged until the commit, so an abandoned prepare leaves no entry behind.
  req->pr_entry_nr = m.fresh_vblocknr(req->pr_entry_nr);
  req->pr_desc_bh = req->pr_bitmap_bh = req->pr_entry_bh = nullptr;
  return 0;
}

void lindra_dat_commit_alloc(struct inode* dat, struct lindra_palloc_req* req) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("commit_alloc", req->pr_entry_nr));
  // The fresh entry has block number 0, so translate answers -ENOENT for it until commit_start
  // stores a real one.
  m.dat[req->pr_entry_nr] = {};
}

int lindra_dat_prepare_start(struct inode* dat, struct lindra_palloc_req* req) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("prepare_start", req->pr_entry_nr));
  if (int e = m.error_of("prepare_start")) return e;
  return m.dat.contains(req->pr_entry_nr) ? 0 : -ENOENT;
}

void lindra_dat_commit_start(struct inode* dat, struct lindra_palloc_req* req, sector_t blocknr) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("commit_start", req->pr_entry_nr) + " at " + std::to_string(blocknr));
  m.dat[req->pr_entry_nr].blocknr = blocknr;
}

int lindra_dat_prepare_end(struct inode* dat, struct lindra_palloc_req* req) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("prepare_end", req->pr_entry_nr));
  if (int e = m.error_of("prepare_end")) return e;
  return m.dat.contains(req->pr_entry_nr) ? 0 : -ENOENT;
}

void lindra_dat_commit_end(struct inode* dat, struct lindra_palloc_req* req, int dead) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("commit_end", req->pr_entry_nr) + (dead ? " dead" : ""));
  auto& e = m.dat[req->pr_entry_nr];
  // The entry keeps its place and block number after it ends, so tests can inspect it and its
  // number is not handed out again, but translate no longer finds it.
  e.ended = true;
  e.dead = dead != 0;
}

int lindra_dat_prepare_update(struct inode* dat, struct lindra_palloc_req* oldreq, struct lindra_palloc_req* newreq) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("prepare_update", oldreq->pr_entry_nr));
  if (int e = m.error_of("prepare_update")) return e;
  if (!m.dat.contains(oldreq->pr_entry_nr)) return -ENOENT;
  // The new number comes from the counter, which moves on at once, so a number from an abandoned
  // update is not reused. On either error above, newreq is left as it was.
  newreq->pr_entry_nr = m.fresh_vblocknr(0);
  return 0;
}

void lindra_dat_commit_update(struct inode* dat, struct lindra_palloc_req* oldreq, struct lindra_palloc_req* newreq,
                              int dead) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("commit_update", oldreq->pr_entry_nr) + " to " + std::to_string(newreq->pr_entry_nr) +
                    (dead ? " dead" : ""));
  auto& old = m.dat[oldreq->pr_entry_nr];
  old.ended = true;
  old.dead = dead != 0;
  // The new entry starts without a block number; it needs its own commit_start before translate
  // can resolve it.
  m.dat[newreq->pr_entry_nr] = {};
}

int lindra_dat_mark_dirty(struct inode* dat, __u64 vblocknr) {
  FakeModule& m = dat_of(dat);
  m.calls.push_back(entry_call("mark_dirty", vblocknr));
  if (int e = m.error_of("mark_dirty")) return e;
  if (!m.dat.contains(vblocknr)) return -ENOENT;
  m.dirty.insert(vblocknr);
  return 0;
}

// An inode not seen before starts at 0, and the count is signed, so subtracting first gives a
// negative number instead of wrapping.
void lindra_inode_add_blocks(struct inode* inode, int n) { FakeModule::current().blocks[inode] += n; }

void lindra_inode_sub_blocks(struct inode* inode, int n) { FakeModule::current().blocks[inode] -= n; }

void __lindra_msg(struct super_block*, const char* level, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off, leaving room for the terminator. The level is stored
  // apart, so tests can match the text without it.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  FakeModule::current().messages.push_back({level, text});
}

}  // extern "C"
