// A real S3 server for the object-storage tests: @20minutes/s3rver on a loopback port chosen
// by the kernel, accepting exactly one key pair and checking every request's signature.
// Usage: node s3_server.js <data directory> <access key> <secret key>
// Prints "port <n>" once listening; stops when its standard input closes.
// Environment: S3_TLS_KEY and S3_TLS_CERT (PEM files) serve HTTPS instead of HTTP; S3_BUCKETS
// (comma-separated) exist from the start; S3_REFUSE_BUCKET_CHECK=1 answers 403 to HEAD on a
// bucket, as a provider does to keys that may write objects but not ask about the bucket.
'use strict'
const path = require('node:path')
const modules = path.join(__dirname, '..', 'node', 'node_modules')
const S3rver = require(path.join(modules, '@20minutes', 's3rver'))
const AWSAccount = require(path.join(modules, '@20minutes', 's3rver', 'lib', 'models', 'account'))

const [directory, accessKey, secretKey] = process.argv.slice(2)
if (!directory || !accessKey || !secretKey) {
  console.error('usage: s3_server.js <directory> <access key> <secret key>')
  process.exit(2)
}
// Only the configured pair is valid: the built-in dummy key must not let anything through.
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER')
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey)

const fs = require('node:fs')
const env = process.env
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  vhostBuckets: false,
  key: env.S3_TLS_KEY ? fs.readFileSync(env.S3_TLS_KEY) : undefined,
  cert: env.S3_TLS_CERT ? fs.readFileSync(env.S3_TLS_CERT) : undefined,
  configureBuckets: (env.S3_BUCKETS || '').split(',').filter(Boolean).map((name) => ({ name })),
})
if (env.S3_REFUSE_BUCKET_CHECK === '1') {
  // Ahead of s3rver's own routes: the path is the bucket alone.
  server.middleware.unshift(async (ctx, next) => {
    if (ctx.method === 'HEAD' && /^\/[^/]+\/?$/.test(ctx.path)) {
      ctx.status = 403
      return
    }
    await next()
  })
}
server.run().then(
  (address) => {
    process.stdout.write(`port ${address.port}\n`)
    process.stdin.resume()
    process.stdin.on('end', () => process.exit(0))
  },
  (err) => {
    console.error(`s3 server: ${err.message}`)
    process.exit(1)
  }
)
