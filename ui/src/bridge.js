// The one module that reaches the desktop shell's page bridge; every other module calls these.
function pageBridge() {
  return globalThis.__CORVALIN_BRIDGE__;
}

// Calls a command with one argument object (empty for commands without arguments).
export function invoke(command, args = {}) {
  const bridge = pageBridge();
  if (!bridge) return Promise.reject('page bridge unavailable');
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler) {
  const bridge = pageBridge();
  if (!bridge) return Promise.reject('page bridge unavailable');
  try {
    return Promise.resolve(bridge.listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The text form of a command's failure: its error text, or the JSON form of an error value.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return '';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
