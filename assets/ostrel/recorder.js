  // ---- the recorder fallback ----------------------------------------------------

  var WORKLET = "class R extends AudioWorkletProcessor{constructor(){super();this.b=new Float32Array(4096);this.n=0;" +
    "this.port.onmessage=()=>{this.port.postMessage({last:true,s:this.b.slice(0,this.n)});this.n=0;}}" +
    "process(i){var c=i[0];if(c&&c.length){var k=c.length,l=c[0].length;for(var j=0;j<l;j++){var v=0;" +
    "for(var q=0;q<k;q++)v+=c[q][j];this.b[this.n++]=v/k;if(this.n===4096){this.port.postMessage({s:this.b});" +
    "this.b=new Float32Array(4096);this.n=0;}}}return true;}}registerProcessor('tessary-rec',R);";

  function audioOnly(stream) {
    try {
      return stream.getAudioTracks().length > 0 && stream.getVideoTracks().length === 0;
    } catch (e) { return false; }
  }

  function installRecorder() {
    var Native = w.MediaRecorder;
    var AC = w.AudioContext || w.webkitAudioContext;
    if (!Native || !AC || Native.__tessary) return;

    var refused = function (e) { return e && e.name === "NotSupportedError"; };

    class TessaryRecorder extends EventTarget {
      constructor(stream, options) {
        super();
        this.stream = stream;
        this._fallback = null;
        this._native = null;
        try {
          this._native = new Native(stream, options);
        } catch (e) {
          if (!refused(e) || !audioOnly(stream)) throw e;
        }
        if (this._native) this._forward();
        else this._fallback = { state: "inactive" };
      }
    }
    var P = TessaryRecorder.prototype;
    P._fire = function (ev) {
      this.dispatchEvent(ev);
      var h = this["on" + ev.type];
      if (typeof h === "function") h.call(this, ev);
    };
    P._forward = function () {
      var self = this;
      ["dataavailable", "start", "stop", "pause", "resume", "error"].forEach(function (type) {
        self._native.addEventListener(type, function (e) {
          var ev;
          if (type === "dataavailable" && typeof BlobEvent !== "undefined") ev = new BlobEvent("dataavailable", { data: e.data, timecode: e.timecode });
          else { ev = new Event(type); if (e.error) ev.error = e.error; }
          self._fire(ev);
        });
      });
    };
    Object.defineProperty(P, "state", { get: function () { return this._native ? this._native.state : this._fallback.state; } });
    Object.defineProperty(P, "mimeType", { get: function () { return this._native ? this._native.mimeType : "audio/wav"; } });
    ["audioBitsPerSecond", "videoBitsPerSecond"].forEach(function (k) {
      Object.defineProperty(P, k, { get: function () { return this._native ? this._native[k] : 0; } });
    });
    P.start = function (timeslice) {
      if (this._native) {
        try {
          return this._native.start(timeslice);
        } catch (e) {
          if (!refused(e) || !audioOnly(this.stream)) throw e;
          this._native = null;
          this._fallback = { state: "inactive" };
        }
      }
      return this._startFallback();
    };
    P._startFallback = function () {
      var f = this._fallback;
      if (f.state !== "inactive") {
        var err = new Error("The MediaRecorder is already recording");
        err.name = "InvalidStateError";
        throw err;
      }
      var self = this;
      f.state = "recording";
      f.chunks = [];
      f.ctx = new AC();
      f.source = f.ctx.createMediaStreamSource(this.stream);
      var take = function (s) { if (f.state === "recording" && s && s.length) f.chunks.push(new Float32Array(s)); };
      var viaScript = function () {
        var node = f.ctx.createScriptProcessor(4096, 1, 1);
        node.onaudioprocess = function (e) { take(e.inputBuffer.getChannelData(0)); };
        f.source.connect(node);
        node.connect(f.ctx.destination);
        f.node = node;
      };
      f.ready = Promise.resolve(f.ctx.resume && f.ctx.resume()).catch(noop).then(function () {
        if (!f.ctx.audioWorklet || typeof AudioWorkletNode === "undefined") return viaScript();
        var url = URL.createObjectURL(new Blob([WORKLET], { type: "text/javascript" }));
        return f.ctx.audioWorklet.addModule(url).then(function () {
          URL.revokeObjectURL(url);
          var node = new AudioWorkletNode(f.ctx, "tessary-rec");
          node.port.onmessage = function (e) {
            take(e.data.s);
            if (e.data.last && f.lastBatch) f.lastBatch();
          };
          f.source.connect(node);
          f.worklet = node;
        }).catch(viaScript);
      });
      setTimeout(function () { self._fire(new Event("start")); }, 0);
    };
    P.stop = function () {
      if (this._native) return this._native.stop();
      var f = this._fallback;
      if (f.state === "inactive") return;
      var self = this;
      var wasPaused = f.state === "paused";
      f.state = "stopping";
      f.ready.then(function () {
        if (!f.worklet || wasPaused) return;
        return new Promise(function (resolve) {
          var t = setTimeout(resolve, 500);
          f.lastBatch = function () { clearTimeout(t); resolve(); };
          f.state = "recording";
          f.worklet.port.postMessage("flush");
        });
      }).then(function () {
        f.state = "inactive";
        try { f.source.disconnect(); } catch (e) {}
        try { (f.worklet || f.node).disconnect(); } catch (e) {}
        try { f.ctx.close(); } catch (e) {}
        var blob = new Blob([encodeWAV(f.chunks, f.ctx.sampleRate)], { type: "audio/wav" });
        f.chunks = [];
        var ev = typeof BlobEvent !== "undefined" ? new BlobEvent("dataavailable", { data: blob }) : new Event("dataavailable");
        if (!ev.data) ev.data = blob;
        self._fire(ev);
        self._fire(new Event("stop"));
      });
    };
    P.pause = function () {
      if (this._native) return this._native.pause();
      if (this._fallback.state === "recording") { this._fallback.state = "paused"; this._fire(new Event("pause")); }
    };
    P.resume = function () {
      if (this._native) return this._native.resume();
      if (this._fallback.state === "paused") { this._fallback.state = "recording"; this._fire(new Event("resume")); }
    };
    P.requestData = function () { if (this._native) return this._native.requestData(); };
    TessaryRecorder.isTypeSupported = function (t) {
      return t === "audio/wav" || (typeof Native.isTypeSupported === "function" && Native.isTypeSupported(t));
    };
    TessaryRecorder.__tessary = true;
    w.TessaryRecorder = TessaryRecorder;
    w.MediaRecorder = TessaryRecorder;
  }

