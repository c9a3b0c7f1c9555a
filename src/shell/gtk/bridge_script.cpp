/*
 * Builds the JavaScript that gives a page window.__STUDIO__, its way to call the native program
 * and hear its events. invoke posts a JSON string with token, command and arguments and settles on
 * the reply's ok or err member. listen stores its handler before sending the listen command, so an
 * event that comes ahead of the reply still finds it, and removes it if that command fails.
 * deliver loops over a copy of the handlers, so one may unlisten meanwhile, and an exception in
 * one does not stop the rest.
 */
#include "common/json.hpp"
#include "web/access_control.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

namespace {

// Installed at document start in the top frame of the program's own pages only, before any
// page script, so page code finds it ready and cannot replace what it captured. Every message
// carries the window's token: a page that did not get this script cannot speak for it.
// Listeners are called with the event's payload.
constexpr std::string_view kBridgeSource = R"JS((() => {
  'use strict';
  if (window.__STUDIO__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.studio;
  if (!handler) return;
  const config = __CONFIG__;
  if (window.location.origin !== config.origin && !config.devOrigins.includes(window.location.origin)) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextListenerId = 1;

  const invoke = (cmd, args) => {
    let message;
    try {
      message = stringify({ t: config.token, c: String(cmd), a: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(message).then(
      (text) => {
        const reply = parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        return reply.ok;
      },
      (error) => { throw String(error && error.message ? error.message : error); });
  };

  const removeListener = (event, id) => {
    const handlers = listeners.get(event);
    if (!handlers) return false;
    const had = handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
    return had;
  };

  const listen = (event, handlerFn) => {
    const name = String(event);
    const id = nextListenerId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handlerFn);
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => () => {
        if (removeListener(name, id)) invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
      },
      (error) => { removeListener(name, id); throw error; });
  };

  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });

  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handlerFn] of [...handlers]) {
      try { handlerFn(payload); } catch (error) { console.error(error); }
    }
  };

  const bridge = { invoke, listen, emit };
  Object.defineProperty(bridge, 'windowLabel', { value: config.label, enumerable: true });
  Object.defineProperty(bridge, '_deliver', { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, '__STUDIO__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";

}  // namespace

// The page's origin must equal kAppOrigin or an entry of dev_origins exactly, scheme and port
// included. Otherwise the script returns before it defines anything, so an empty list leaves
// kAppOrigin alone.
std::string bridge_script(std::string_view window_label, std::string_view token, const std::vector<std::string>& dev_origins) {
  Json config = Json::object();
  config["label"] = std::string(window_label);
  config["token"] = std::string(token);
  config["origin"] = std::string(kAppOrigin);
  config["devOrigins"] = dev_origins;
  std::string source(kBridgeSource);
  // The name here and the length 10 below must change together with the placeholder in the script:
  // if find gave npos, replace would throw std::out_of_range.
  auto at = source.find("__CONFIG__");
  // The dumped JSON lands in the script as an object literal, with its strings already quoted and
  // escaped. The last argument keeps the output to ASCII by escaping other characters.
  source.replace(at, 10, config.dump(-1, ' ', true));
  return source;
}

}  // namespace studio
