// Source units and position descriptions.
//
// Reports are rare, so a description walks the unit's text to count lines; nothing here is on
// the statement path.
#include "scripter/srcmgr.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace orv {

namespace {

struct loose_text {
  const char* start;
  const char* end;
  bool transient;
};

struct unit_state {
  SrcMgr* root = nullptr;
  std::vector<SrcMgr*> detached;  // units outside the tree, freed with the rest
  std::vector<loose_text> loose;
};

unit_state& units() {
  static unit_state s;
  return s;
}

SrcMgr* search(SrcMgr* u, const char* p) {
  for (; u; u = u->next) {
    if (u->contains(p)) return u;
    if (SrcMgr* found = search(u->first_child, p)) return found;
  }
  return nullptr;
}

void append_without_cr(text& out, const char* from, const char* to) {
  while (from < to) {
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', size_t(to - from)));
    const char* stop = cr ? cr : to;
    out.append(from, size_t(stop - from));
    from = cr ? cr + 1 : to;
  }
}

void destroy_tree(SrcMgr* u) {
  while (u) {
    SrcMgr* next = u->next;
    destroy_tree(u->first_child);
    delete u;
    u = next;
  }
}

}  // namespace

SrcMgr::SrcMgr(std::string_view n, const char* s)
    : name(n), start(s), end(s ? s + std::strlen(s) : s) {}

void SrcMgr::append_child(SrcMgr* child) {
  child->parent = this;
  child->prev = last_child;
  child->next = nullptr;
  if (last_child)
    last_child->next = child;
  else
    first_child = child;
  last_child = child;
}

void SrcMgr::detach() {
  if (parent) {
    if (prev)
      prev->next = next;
    else
      parent->first_child = next;
    if (next)
      next->prev = prev;
    else
      parent->last_child = prev;
  }
  parent = prev = next = nullptr;
}

// The line number of the last position described; forgotten whenever a unit goes.
struct line_memo {
  const SrcMgr* unit = nullptr;
  const char* at = nullptr;
  int line = 0;
};
line_memo g_line_memo;

SrcMgr* register_unit(std::string_view name, const char* text_start,
                      const char* loading_position) {
  auto* u = new SrcMgr(name, text_start);
  auto& s = units();
  if (!s.root) {
    s.root = u;
  } else if (SrcMgr* owner = find_unit(loading_position)) {
    owner->append_child(u);
  } else {
    s.detached.push_back(u);
  }
  return u;
}

void destroy_unit(SrcMgr* unit) {
  auto& s = units();
  if (!unit) return;
  g_line_memo = {};
  if (unit == s.root) {
    // The children stay chained as siblings, so a search from the new root still finds them.
    for (SrcMgr* c = unit->first_child; c; c = c->next) c->parent = nullptr;
    s.root = unit->first_child;
  } else if (SrcMgr* parent = unit->parent) {
    unit->detach();
    for (SrcMgr* c = unit->first_child; c;) {
      SrcMgr* next = c->next;
      c->detach();
      parent->append_child(c);
      c = next;
    }
  } else {
    std::erase(s.detached, unit);
    for (SrcMgr* c = unit->first_child; c;) {  // a detached unit's children stay detached
      SrcMgr* next = c->next;
      c->detach();
      s.detached.push_back(c);
      c = next;
    }
  }
  delete unit;
}

void destroy_all_units() {
  auto& s = units();
  g_line_memo = {};
  destroy_tree(s.root);
  s.root = nullptr;
  for (SrcMgr* u : s.detached) destroy_tree(u);
  s.detached.clear();
}

SrcMgr* root_unit() { return units().root; }

SrcMgr* find_unit(const char* p) {
  if (!p) return nullptr;
  return search(units().root, p);
}

// Bytes of context a report copies on either side of the position.
constexpr long k_context_limit = 2048;


position_parts describe_parts(const char* p, int context_lines) {
  position_parts parts;
  const SrcMgr* u = find_unit(p);
  if (!u) return parts;
  parts.unit = u;
  parts.line = 1;
  // Reports mostly come in text order: count on from the last position described in the same
  // unit, so that many warnings on a long text do not each count from its start.
  const char* q = u->start;
  if (g_line_memo.unit == u && g_line_memo.at >= u->start && g_line_memo.at <= p) {
    q = g_line_memo.at;
    parts.line = g_line_memo.line;
  }
  for (; q < p; ++q) parts.line += *q == '\n';
  g_line_memo = {u, p, parts.line};
  if (context_lines <= 0) return parts;
  const char* from = p;
  for (int i = 0; i < context_lines; ++i) {
    if (i > 0) {
      if (from == u->start) break;
      --from;  // onto the line feed that ends the previous line
    }
    // Never further back than the context that is kept below.
    while (from > u->start && from[-1] != '\n' && p - from < k_context_limit) --from;
  }
  const char* to = p;
  while (*to && *to != '\n' && to - p < k_context_limit) ++to;
  if (p - from > k_context_limit) from = p - k_context_limit;  // a minified megabyte line
  append_without_cr(parts.before, from, p);
  append_without_cr(parts.after, p, to);
  return parts;
}

text describe_position(const char* p, int context_lines) {
  position_parts parts = describe_parts(p, context_lines);
  text out;
  if (!parts.unit) {
    out.append(k_undefined_source);
    return out;
  }
  if (parts.unit->included()) out.append(k_included);
  out.append(parts.unit->name);
  char number[16];
  int n = std::snprintf(number, sizeof number, ":%d", parts.line);
  out.append(number, size_t(n));
  if (context_lines <= 0) return out;
  out.append(k_context_rule);
  out.append(parts.before);
  out.append(k_context_marker);
  out.append(parts.after);
  out.append("\n", 1);
  return out;
}

void note_loose_text(const char* start, bool transient) {
  if (start) units().loose.push_back({start, start + std::strlen(start), transient});
}

void forget_loose_text(const char* start) {
  auto& loose = units().loose;
  for (size_t i = loose.size(); i-- > 0;) {
    if (loose[i].start == start) {
      loose.erase(loose.begin() + long(i));
      return;
    }
  }
}

namespace {

const loose_text* loose_holding(const char* p) {
  if (!p) return nullptr;
  const auto& loose = units().loose;
  for (size_t i = loose.size(); i-- > 0;)
    if (p >= loose[i].start && p <= loose[i].end) return &loose[i];
  return nullptr;
}

}  // namespace

const char* loose_text_start(const char* p) {
  const loose_text* t = loose_holding(p);
  return t ? t->start : nullptr;
}

bool in_transient_text(const char* p) {
  const loose_text* t = loose_holding(p);
  return t && t->transient;
}

}  // namespace orv
