#include "ops/page_timers.hpp"

namespace folivane::ops {

std::string timerWatch(const std::string& name) {
  // The originals are kept before the page can change them; the query is a property that the
  // page does not enumerate. Callbacks that are not functions (strings) are passed on untracked.
  return R"JS((() => {
  const w = window, st = w.setTimeout, si = w.setInterval, ct = w.clearTimeout,
        ci = w.clearInterval, perf = w.performance, now = () => perf.now();
  const due = new Map();
  const wrap = (original) => function (fn, ms, ...rest) {
    if (typeof fn !== "function") return original.call(this, fn, ms, ...rest);
    let id;
    const at = now() + Math.max(0, Number(ms) || 0);
    id = original.call(this, function (...args) {
      due.delete(id);
      return fn.apply(this, args);
    }, ms, ...rest);
    due.set(id, at);
    return id;
  };
  const unwrap = (original) => function (id) {
    due.delete(id);
    return original.call(this, id);
  };
  w.setTimeout = wrap(st);
  w.setInterval = wrap(si);
  w.clearTimeout = unwrap(ct);
  w.clearInterval = unwrap(ci);
  Object.defineProperty(w, ")JS" +
         name + R"JS(", {value: (horizon) => {
    const t = now();
    let last = 0;
    for (const at of due.values()) if (at - t <= horizon && at - t > last) last = at - t;
    return Math.ceil(last);
  }});
})();)JS";
}

std::string timerQuery(const std::string& name, std::chrono::milliseconds horizon) {
  return "(typeof window['" + name + "'] === 'function' ? window['" + name + "'](" +
         std::to_string(horizon.count()) + ") : 0)";
}

}  // namespace folivane::ops
