// Change topics: a module that holds state names its changes as topics, and
// the views and controllers that draw or act on a change listen to its topic.
// Listeners run at once, in the order they were added, so that a change is
// drawn everywhere before the code that announced it goes on (views are set
// up before the controller that changes the state).
export function topics() {
  const listeners = new Map();
  return {
    listen(topic, listener) {
      if (!listeners.has(topic)) listeners.set(topic, []);
      listeners.get(topic).push(listener);
    },
    announce(topic, detail) {
      for (const listener of listeners.get(topic) ?? []) listener(detail);
    },
  };
}
