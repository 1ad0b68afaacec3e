# The nginx configuration the benchmarks measure against, with the same CORS and
# no-cache headers as qkserv's replies: sourced by compare.sh and cores.sh.
#   nginx_conf DIR DOCS PORT TLSPORT CERT KEY WORKERS >DIR/nginx.conf
# One worker runs without a master process; more get one each a core.
nginx_conf() {
  local dir="$1" docs="$2" port="$3" tport="$4" cert="$5" key="$6" workers="$7"
  if [ "$workers" = 1 ]; then
    echo "master_process off;"
  else
    echo "worker_cpu_affinity auto;"
  fi
  cat <<CONF
daemon off;
worker_processes $workers;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  ssl_certificate $cert;
  ssl_certificate_key $key;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:1m;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tport ssl http2;
    root $docs;
    autoindex on;
    add_header Access-Control-Allow-Origin "*" always;
    add_header Access-Control-Allow-Methods "GET, HEAD, OPTIONS, POST, PUT, DELETE" always;
    add_header Access-Control-Allow-Headers "*" always;
    add_header Access-Control-Expose-Headers "Content-Length, Content-Range, Accept-Ranges" always;
    add_header Cache-Control "no-store, no-cache, must-revalidate, max-age=0" always;
    add_header Pragma "no-cache" always;
    add_header Expires "0" always;
  }
}
CONF
}
