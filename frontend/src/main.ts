import { createPinia } from 'pinia';
import { createApp } from 'vue';
import App from './App.vue';
import { bridgeKey, createBridge } from './bridge';
import { installTestHook } from './testHook';
import './ui/base.css';

const app = createApp(App).provide(bridgeKey, createBridge()).use(createPinia());
installTestHook(app);
app.mount('#app');
