// An SMTP server for the mail tests: listens on a loopback port of its own choosing, prints
// the port on the first line of standard output, and appends one JSON line per event (an AUTH
// attempt or a delivered message) to the file named by the settings.
//
// Settings (JSON in the environment variable SMTP_PEER):
//   host      address to listen on (loopback)
//   out       file for the event lines
//   key, cert PEM files for STARTTLS; without them STARTTLS is not offered
//   auth      offer AUTH (PLAIN, LOGIN)
//   users     {"name": "password"} accepted by AUTH
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const cfg = JSON.parse(process.env.SMTP_PEER || '{}');
const record = (event) => fs.appendFileSync(cfg.out, JSON.stringify(event) + '\n');

const disabled = [];
if (!cfg.key) disabled.push('STARTTLS');
if (!cfg.auth) disabled.push('AUTH');

const server = new SMTPServer({
  secure: false,
  key: cfg.key ? fs.readFileSync(cfg.key) : undefined,
  cert: cfg.cert ? fs.readFileSync(cfg.cert) : undefined,
  disabledCommands: disabled,
  authMethods: ['PLAIN', 'LOGIN'],
  authOptional: true,
  allowInsecureAuth: true,
  logger: false,
  onAuth(auth, session, cb) {
    record({ event: 'auth', method: auth.method, user: auth.username, secure: !!session.secure });
    const users = cfg.users || {};
    if (Object.prototype.hasOwnProperty.call(users, auth.username) &&
        users[auth.username] === auth.password) {
      return cb(null, { user: auth.username });
    }
    return cb(new Error('Invalid username or password'));
  },
  onData(stream, session, cb) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      record({
        event: 'message',
        from: session.envelope.mailFrom && session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        user: session.user || null,
        secure: !!session.secure,
        helo: session.hostNameAppearsAs,
        data: Buffer.concat(chunks).toString('utf8'),
      });
      cb();
    });
  },
});
server.on('error', (err) => process.stderr.write(`smtp peer: ${err.message}\n`));
server.listen(0, cfg.host || '127.0.0.1', () => {
  process.stdout.write(`${server.server.address().port}\n`);
});
