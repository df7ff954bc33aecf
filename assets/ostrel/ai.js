  // ---- the AI and its pictures ---------------------------------------------

  function pictureError(which) {
    var t = {
      size: "ostrel.ai: a picture has no size (is the video playing?)",
      read: "ostrel.ai: could not read a picture",
      kind: "ostrel.ai: images must be a File, a data:image URL, an <img>, a <canvas> or a <video>",
    };
    return new Error(t[which]);
  }

  function loadImage(src, revoke) {
    return new Promise(function (resolve, reject) {
      var img = new Image();
      img.onload = function () { if (revoke) URL.revokeObjectURL(src); resolve(img); };
      img.onerror = function () { if (revoke) URL.revokeObjectURL(src); reject(pictureError("read")); };
      img.src = src;
    });
  }

  function isElement(x, tag) {
    return !!x && x.nodeType === 1 && String(x.tagName).toUpperCase() === tag;
  }

  // The picture as something to draw, with its size.
  function drawable(p) {
    if (typeof Blob !== "undefined" && p instanceof Blob) {
      return loadImage(URL.createObjectURL(p), true).then(function (img) {
        return { src: img, w: img.naturalWidth, h: img.naturalHeight };
      });
    }
    if (typeof p === "string" && /^data:image\//i.test(p)) {
      return loadImage(p, false).then(function (img) { return { src: img, w: img.naturalWidth, h: img.naturalHeight }; });
    }
    if (isElement(p, "IMG")) {
      var ready = p.complete ? Promise.resolve() : new Promise(function (resolve, reject) {
        p.addEventListener("load", resolve, { once: true });
        p.addEventListener("error", function () { reject(pictureError("read")); }, { once: true });
      });
      return ready.then(function () { return { src: p, w: p.naturalWidth, h: p.naturalHeight }; });
    }
    if (isElement(p, "CANVAS")) return Promise.resolve({ src: p, w: p.width, h: p.height });
    if (isElement(p, "VIDEO")) return Promise.resolve({ src: p, w: p.videoWidth, h: p.videoHeight });
    return Promise.reject(pictureError("kind"));
  }

  // A JPEG of quality 0.85 on white, its longer side at most 1600 pixels.
  function toJPEG(p) {
    return drawable(p).then(function (d) {
      if (!(d.w > 0) || !(d.h > 0)) throw pictureError("size");
      var size = scaledSize(d.w, d.h, 1600);
      var c = doc.createElement("canvas");
      c.width = size.width;
      c.height = size.height;
      var g = c.getContext("2d");
      g.fillStyle = "#fff";
      g.fillRect(0, 0, c.width, c.height);
      var url;
      try {
        g.drawImage(d.src, 0, 0, c.width, c.height);
        url = c.toDataURL("image/jpeg", 0.85);
      } catch (e) {
        throw pictureError("read");
      }
      return { mime: "image/jpeg", data: url.slice(url.indexOf(",") + 1) };
    });
  }

  function ai(prompt, system, opts) {
    var list = firstImages(opts && opts.images);
    return Promise.all(list.map(toJPEG)).then(function (images) {
      var body = {
        prompt: prompt == null ? "" : String(prompt),
        system: system == null ? null : String(system),
        images: images,
      };
      return async("ai", body).then(function (a) {
        if (!a || !a.ok) throw errorOf(a, "the AI did not answer");
        return a.text;
      });
    });
  }

