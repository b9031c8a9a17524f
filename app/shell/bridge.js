// The page bridge, injected by the shell at document start into the top frame only. The shell
// calls this function with the launch's key; the key stays in this closure and goes with every
// message, so a script the shell did not inject cannot make a message the shell accepts.
(function (key) {
  "use strict";
  if (window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvalin;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function call(command, args) {
    return new Promise(function (resolve, reject) {
      let body;
      try {
        body = stringify({ cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      post(key + ":" + id + ":" + body);
    });
  }

  // The shell hands every answer and event over as one JSON text argument.
  function deliver(text) {
    const message = parse(text);
    if (message.event !== undefined) {
      const handler = handlers.get(message.listener);
      if (handler) handler(message.payload);
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (message.ok) waiting.resolve(message.value);
    else waiting.reject(message.value);
  }

  Object.defineProperty(window, "__CORVALIN_BRIDGE_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__CORVALIN_BRIDGE__", {
    value: Object.freeze({
      invoke: function (command, args) {
        return call(command, args);
      },
      listen: function (event, handler) {
        return call("plugin:event|listen", { event: event }).then(function (id) {
          handlers.set(id, handler);
          return id;
        });
      },
      unlisten: function (event, id) {
        handlers.delete(id);
        return call("plugin:event|unlisten", { event: event, eventId: id });
      },
    }),
  });
})
