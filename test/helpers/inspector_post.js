'use strict';
// A main-thread inspector session answers a post before post returns, so its
// result can be handed back directly.
function postSync(session, method, params) {
  let result;
  let error;
  session.post(method, params, (err, res) => {
    error = err;
    result = res;
  });
  if (error) throw error;
  return result;
}

module.exports = { postSync };
