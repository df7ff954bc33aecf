// The framing page's one way to the window: the toolkit's binding, which the
// window gives the top frame only (with its secret), wrapped in promises.
"use strict";
const toolkit = (() => {
  const bind = () => window.tessaryToolkit;
  return {
    available: () => !!bind(),
    call(fn, args = []) {
      const b = bind();
      if (!b) return Promise.reject(new Error("the window is not available"));
      return Promise.resolve().then(() => b.call(fn, Array.isArray(args) ? args : []));
    },
    on(name, handler) {
      const b = bind();
      if (b) b.on(name, handler);
    },
    minimise: () => bind()?.minimise(),
    toggleMaximise: () => bind()?.toggleMaximise(),
    isMaximised: () => Promise.resolve(bind() ? bind().isMaximised() : false),
    startDrag: () => bind()?.startDrag(),
    frames: (list) => bind()?.frames?.(list),
  };
})();
