/*
 * Tracks which render of an avatar is current and which thread holds its engine turn. begin,
 * finish and close move current_. take and give count re-entrant holds through owner_ and depth_,
 * and owed_ carries an interrupt to the outermost give.
 */
#include "open/render_turns.h"

namespace halvane::open {

RenderTurns::Id RenderTurns::begin() noexcept {
  owed_ = false;
  // Once closed, the new id is never made current, so it is stale from the start.
  if (closed_) return ++last_;
  current_ = ++last_;
  return current_;
}

RenderTurns::Stale RenderTurns::stale(Id id) const noexcept {
  if (current(id)) return Stale::no;
  return closed_ ? Stale::closed : Stale::superseded;
}

void RenderTurns::finish(Id id) noexcept {
  if (current(id)) current_ = 0;
}

void RenderTurns::close() noexcept {
  closed_ = true;
  current_ = 0;
}

bool RenderTurns::take(Thread t) noexcept {
  if (depth_ > 0 && owner_ != t) return false;
  owner_ = t;
  ++depth_;
  return true;
}

bool RenderTurns::take_if_free(Thread t) noexcept { return depth_ == 0 && take(t); }

bool RenderTurns::give(Thread t) noexcept {
  if (depth_ == 0 || owner_ != t) return false;
  if (--depth_ > 0) return false;
  owner_ = 0;
  if (!owed_) return false;
  owed_ = false;
  return true;
}

void RenderTurns::forget_holders_but(Thread survivor) noexcept {
  if (depth_ == 0 || owner_ == survivor) return;
  owner_ = 0;
  depth_ = 0;
  owed_ = false;
}

}  // namespace halvane::open
