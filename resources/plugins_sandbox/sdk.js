(function () {
  'use strict';
  var PLUGIN_ID = __QV_PLUGIN_ID__;
  var VERSION = __QV_VERSION__;
  var FILE_TOKEN = __QV_FILE_TOKEN__;
  var HANDSHAKE_TIMEOUT = 10000;
  var RPC_TIMEOUT = 30000;

  var handshakeDone = false;
  var readyCallbacks = [];
  var pending = {};
  var counter = 0;
  var unloadCallbacks = [];

  function showError(text) {
    var app = document.getElementById('app');
    if (!app) return;
    while (app.firstChild) app.removeChild(app.firstChild);
    var box = document.createElement('div');
    box.style.padding = '24px';
    box.style.color = '#F56C6C';
    box.textContent = text;
    app.appendChild(box);
  }

  function handshakeToken() {
    var hash = String(window.location.hash || '');
    var match = /[#&]token=([^&]*)/.exec(hash);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (e) {
      return match[1];
    }
  }

  function post(message) {
    window.parent.postMessage(message, '*');
  }

  var sdk = {
    pluginId: PLUGIN_ID,
    version: VERSION,
    permissions: {},
    sdkInfo: {},
    ready: function (callback) {
      return new Promise(function (resolve) {
        var done = function () {
          if (typeof callback === 'function') callback(sdk);
          resolve(sdk);
        };
        if (handshakeDone) done();
        else readyCallbacks.push(done);
      });
    },
    request: function (method, params) {
      if (!handshakeDone) {
        return Promise.reject({ code: 'NOT_READY', message: 'SDK not ready; use QuorvelSDK.ready()' });
      }
      counter += 1;
      var id = 'req-' + counter + '-' + Math.random().toString(36).slice(2, 8);
      return new Promise(function (resolve, reject) {
        var timer = setTimeout(function () {
          delete pending[id];
          reject({ code: 'TIMEOUT', message: 'RPC call timed out: ' + method });
        }, RPC_TIMEOUT);
        pending[id] = { resolve: resolve, reject: reject, timer: timer };
        post({ type: 'rpc.request', id: id, method: method, params: params || {} });
      });
    },
    onUnloaded: function (callback) {
      if (typeof callback === 'function') unloadCallbacks.push(callback);
    },
    assetUrl: function (path) {
      if (!path) return '';
      var clean = String(path).replace(/^\/+/, '');
      return 'files/' + encodeURI(clean) + '?fst=' + FILE_TOKEN;
    }
  };

  var handshakeTimer = setTimeout(function () {
    if (!handshakeDone) showError('Plugin handshake timeout: host did not respond.');
  }, HANDSHAKE_TIMEOUT);

  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.type === 'initAck' && !handshakeDone) {
      handshakeDone = true;
      clearTimeout(handshakeTimer);
      sdk.permissions = data.permissions || {};
      sdk.sdkInfo = data.sdk || {};
      var callbacks = readyCallbacks;
      readyCallbacks = [];
      callbacks.forEach(function (cb) { cb(); });
    } else if (data.type === 'rpc.response' && Object.prototype.hasOwnProperty.call(pending, data.id)) {
      var entry = pending[data.id];
      delete pending[data.id];
      clearTimeout(entry.timer);
      if (data.error) entry.reject(data.error);
      else entry.resolve(data.result);
    }
  });

  window.addEventListener('unload', function () {
    unloadCallbacks.forEach(function (cb) { cb(); });
  });

  window.QuorvelSDK = sdk;

  var token = handshakeToken();
  if (token) post({ type: 'init', token: token });
  else showError('Plugin initialization failed: missing handshake token.');
})();
