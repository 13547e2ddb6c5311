#include "tunewick-desktop/shell/bridge.hpp"

namespace tunewick_desktop::shell::bridge {

// Calls and replies travel as window messages of the page to itself; each
// side listens only to messages whose source is its own window, so a frame
// posting to the top window is not heard.
const std::string_view kPageScript = R"JS((() => {
  let next = 0;
  const waiting = new Map();
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (event.source !== window || !m || m.tunewickBridge !== 'reply') return;
    const call = waiting.get(m.id);
    if (!call) return;
    waiting.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'error')) call.reject(m.error);
    else call.resolve(m.value);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, { resolve, reject });
    window.postMessage({ tunewickBridge: 'call', id, command: String(command),
                         args: args === undefined ? {} : args }, '*');
  });
  Object.defineProperty(window, 'tunewickDesktop', { value: Object.freeze({ invoke }) });
})();)JS";

const std::string_view kRelayScript = R"JS((() => {
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (event.source !== window || !m || m.tunewickBridge !== 'call') return;
    const answer = (reply) => window.postMessage(Object.assign({ tunewickBridge: 'reply', id: m.id }, reply), '*');
    let text;
    try {
      text = JSON.stringify({ command: m.command, args: m.args });
    } catch (error) {
      answer({ error: 'The arguments are not JSON' });
      return;
    }
    window.webkit.messageHandlers.tunewick.postMessage(text).then(
      (reply) => answer(JSON.parse(reply)),
      (error) => answer({ error: String(error && error.message || error) }));
  });
})();)JS";

}  // namespace tunewick_desktop::shell::bridge
