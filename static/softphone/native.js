// Host-side media for web engines without WebRTC. The web view used here has
// WebRTC and the host never announces native media, so this stays inactive:
// `enable` only records that it was asked and reports that nothing changed.
(function (root) {
  'use strict';
  let asked = false;
  root.QueltNativeMedia = {
    enable() {
      asked = true;
      return false;
    },
    get active() {
      return false;
    },
    get asked() {
      return asked;
    },
  };
})(typeof self !== 'undefined' ? self : this);
